// An IPC folder of this fuzz process's own (XDG_RUNTIME_DIR pointed at a new folder), removed at exit: the
// named files the library makes (shared blocks, device table, mutexes) never land among the user's.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fuzz_support {

class PrivateIpcFolder {
 public:
  PrivateIpcFolder() {
    // Memory-backed where the system has it: some targets make and drop files input after input.
    char folder[] = "/dev/shm/talv-fuzz-ipc-XXXXXX", fallback[] = "/tmp/talv-fuzz-ipc-XXXXXX";
    const char *made = mkdtemp(folder);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) __builtin_trap();
    folder_ = made;
    setenv("XDG_RUNTIME_DIR", made, 1);
  }
  ~PrivateIpcFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PrivateIpcFolder(const PrivateIpcFolder &) = delete;
  PrivateIpcFolder &operator=(const PrivateIpcFolder &) = delete;

 private:
  std::string folder_;
};

}  // namespace fuzz_support
