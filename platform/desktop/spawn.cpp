#include "platform/desktop/spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace talv::desktop {

int spawnProcess(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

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

}  // namespace talv::desktop
