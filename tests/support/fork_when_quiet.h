#pragma once
// fork() for tests whose process runs other threads (an emulator host, a backend's event thread). A thread
// that is starting or ending allocates, and under AddressSanitizer it may hold the allocator's lock at the
// moment of the fork: the child then inherits that lock taken and its first allocation of that size waits
// forever. So the fork waits (bounded) until every other thread of the process sleeps in the kernel.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace talv::testing {

// True when every thread of this process but the calling one is asleep (state S, or stopped/traced).
inline bool OtherThreadsSleep() {
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;  // nothing to look at: fork as before
  const std::string self = std::to_string(gettid());
  bool quiet = true;
  while (dirent *entry = readdir(tasks)) {
    std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    FILE *stat = std::fopen(("/proc/self/task/" + tid + "/stat").c_str(), "r");
    if (stat == nullptr) continue;  // the thread ended meanwhile
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // "tid (name) S ...": the state follows the last ')', since a name may hold one.
    const char *close = read ? std::strrchr(line, ')') : nullptr;
    const char state = close != nullptr && close[1] == ' ' ? close[2] : '?';
    if (state != 'S' && state != 't' && state != 'T') {
      quiet = false;
      break;
    }
  }
  closedir(tasks);
  return quiet;
}

inline pid_t ForkWhenQuiet(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Twice in a row, so that a thread just between two sleeps is not taken for a quiet one.
  int quietChecks = 0;
  while (quietChecks < 2 && std::chrono::steady_clock::now() < deadline) {
    quietChecks = OtherThreadsSleep() ? quietChecks + 1 : 0;
    if (quietChecks < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fork();
}

}  // namespace talv::testing
