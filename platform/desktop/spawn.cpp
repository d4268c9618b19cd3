#include "platform/desktop/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace talv::desktop {

namespace {

int spawnWithActions(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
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

int spawnWithOutput(const std::vector<std::string>& argv, size_t chunkSize,
                    const std::function<void(std::string_view chunk)>& onChunk) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  int pid = spawnWithActions(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  if (pid < 0) {
    close(pipeEnds[0]);
    return -1;
  }
  std::vector<char> chunk(chunkSize > 0 ? chunkSize : 1024);
  for (;;) {
    ssize_t n = read(pipeEnds[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    onChunk(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  close(pipeEnds[0]);
  return waitForChild(pid);
}

}  // namespace talv::desktop
