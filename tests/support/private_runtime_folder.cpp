// Every test program runs with a runtime folder of its own ($XDG_RUNTIME_DIR, mode 0700), made before main and
// removed when the program ends. ctest runs the cases of a program as separate processes, several at a time,
// and the library keeps its named objects (the driver's device table, the slots' mutexes, shared blocks, lock
// files) in the user's runtime folder: cases that each plug "the" token into slot 1 would otherwise meet in
// one device table. Processes a test starts inherit the folder (TALV_TEST_RUNTIME_DIR marks it as made
// already), so the processes of one test still share their objects.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateRuntimeFolder {
 public:
  PrivateRuntimeFolder() {
    const char *inherited = getenv("TALV_TEST_RUNTIME_DIR");
    const char *current = getenv("XDG_RUNTIME_DIR");
    if (inherited != nullptr && current != nullptr && std::string(inherited) == current) return;
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "talv-test-run.XXXXXX").string();
    if (error || mkdtemp(pattern.data()) == nullptr) return;  // the tests then share the inherited folder
    path_ = pattern;
    owner_ = getpid();
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    setenv("TALV_TEST_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    // A forked child that ends through exit() must not take the folder from its parent.
    if (path_.empty() || getpid() != owner_) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const PrivateRuntimeFolder g_folder;

}  // namespace
