/*
 * Starts child programs through posix_spawnp and collects their exit status: on a detached thread,
 * by waiting at once, or by waiting after their output has been read to its end. The variants
 * share one start function and one wait function. Each started process needs one successful wait,
 * or it stays behind as a zombie; a direct caller of spawnProcess has to see to that itself.
 */
#include "platform/desktop/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

extern char** environ;

namespace talv::desktop {

namespace {

int spawnWithActions(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlive the call; the array must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

int spawnProcess(const std::vector<std::string>& argv) { return spawnWithActions(argv, nullptr); }

namespace {
int waitForChild(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait before the child has ended, so the
    // wait is repeated.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
  int pid = spawnProcess(argv);
  if (pid < 0) return false;
  std::thread([pid] { waitForChild(pid); }).detach();
  return true;
}

int spawnAndWait(const std::vector<std::string>& argv) {
  int pid = spawnProcess(argv);
  return pid < 0 ? -1 : waitForChild(pid);
}

namespace {

// One of the child's output pipes: its reading end, and where the pieces read from it go.
struct OutputPipe {
  int fd;
  const std::function<void(std::string_view chunk)>* onChunk;
};

// Hands what arrives on the pipes to their receivers until the child has closed them all.
void readUntilClosed(std::vector<OutputPipe> pipes, size_t chunkSize) {
  std::vector<char> chunk(chunkSize > 0 ? chunkSize : 1024);
  while (!pipes.empty()) {
    std::vector<pollfd> waiting;
    for (const OutputPipe& pipe : pipes) waiting.push_back({pipe.fd, POLLIN, 0});
    if (poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Going backwards keeps waiting[i] and pipes[i] in step: erasing pipe i shifts only those
    // already visited.
    for (size_t i = waiting.size(); i-- > 0;) {
      // Any event leads to a read, since a closed pipe may report POLLHUP without POLLIN.
      if (waiting[i].revents == 0) continue;
      ssize_t n = read(pipes[i].fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(pipes[i].fd);
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      (*pipes[i].onChunk)(std::string_view(chunk.data(), static_cast<size_t>(n)));
    }
  }
  for (const OutputPipe& pipe : pipes) close(pipe.fd);
}

}  // namespace

int spawnWithOutput(const std::vector<std::string>& argv, size_t chunkSize,
                    const std::function<void(std::string_view chunk)>& onChunk,
                    const std::function<void(std::string_view chunk)>& onErrorChunk) {
  int outputEnds[2];
  int errorEnds[2] = {-1, -1};
  // Both ends are close-on-exec, so of this pipe the child keeps only the copy that dup2 makes on
  // its standard output.
  if (pipe2(outputEnds, O_CLOEXEC) != 0) return -1;
  if (onErrorChunk && pipe2(errorEnds, O_CLOEXEC) != 0) {
    close(outputEnds[0]);
    close(outputEnds[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
  if (onErrorChunk) posix_spawn_file_actions_adddup2(&actions, errorEnds[1], STDERR_FILENO);
  int pid = spawnWithActions(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<OutputPipe> pipes{{outputEnds[0], &onChunk}};
  // If the parent kept a writing end open, read would never report the end of the output and the
  // loop would not finish.
  close(outputEnds[1]);
  if (onErrorChunk) {
    close(errorEnds[1]);
    pipes.push_back({errorEnds[0], &onErrorChunk});
  }
  if (pid < 0) {
    for (const OutputPipe& pipe : pipes) close(pipe.fd);
    return -1;
  }
  // Reading comes before waiting, because a child blocked on a full pipe would never exit.
  readUntilClosed(std::move(pipes), chunkSize);
  return waitForChild(pid);
}

}  // namespace talv::desktop
