// Every test program runs with folders of its own, made before main and removed when the program ends: a runtime
// folder ($XDG_RUNTIME_DIR, mode 0700) and configuration, data, cache and state folders ($XDG_CONFIG_HOME,
// $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_STATE_HOME). ctest runs the cases of a program as separate processes,
// several at a time, and the library keeps its named objects (the driver's device table, the slots' mutexes,
// shared blocks, lock files) in the user's runtime folder: cases that each plug "the" token into slot 1 would
// otherwise meet in one device table. Nothing a test writes through the XDG folders reaches the user's home.
// Processes a test starts inherit the folders (TALV_TEST_RUNTIME_DIR marks them as made already), so the
// processes of one test still share their objects.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string makeTemporaryFolder(const char* name) {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / name).string();
  if (error || mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class PrivateFolders {
 public:
  PrivateFolders() {
    const char* inherited = getenv("TALV_TEST_RUNTIME_DIR");
    const char* current = getenv("XDG_RUNTIME_DIR");
    if (inherited != nullptr && current != nullptr && std::string(inherited) == current) return;
    owner_ = getpid();
    // Without either folder the tests share the inherited ones (ctest gives every test folders of the build).
    runtime_ = makeTemporaryFolder("talv-test-run.XXXXXX");
    if (!runtime_.empty()) {
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
      setenv("TALV_TEST_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    home_ = makeTemporaryFolder("talv-test-home.XXXXXX");
    if (home_.empty()) return;
    const char* const kinds[][2] = {{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                    {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}};
    for (const auto& [variable, folder] : kinds) {
      std::string path = home_ + "/" + folder;
      std::error_code error;
      if (std::filesystem::create_directory(path, error)) setenv(variable, path.c_str(), 1);
    }
  }
  ~PrivateFolders() {
    // A forked child that ends through exit() must not take the folders from its parent.
    if (getpid() != owner_) return;
    std::error_code error;
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, error);
    if (!home_.empty()) std::filesystem::remove_all(home_, error);
  }

 private:
  std::string runtime_;
  std::string home_;
  pid_t owner_ = 0;
};

const PrivateFolders g_folders;

}  // namespace
