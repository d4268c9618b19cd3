/*
 * Installs or removes a Debian package for the user who asked. parseArguments accepts a complete
 * request or nothing, and run chooses between install and uninstall. Both start with checkedCopy,
 * which copies the package into a PrivateFolder and compares the copy's digest; from then on only
 * the copy is used, so a later change to the original has no effect. The result is kPackageRefused
 * for a refusal, otherwise what runDpkg answers.
 */
#include "app/installer/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/core/file_digest.h"
#include "platform/desktop/spawn.h"

extern char** environ;

namespace orvessa::installer {
namespace {

// Exactly 32 hexadecimal digits in either case; the later comparison ignores case too.
bool isMd5Text(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Only prints the reason; the caller still has to return kPackageRefused.
void refuse(const std::string& package, const char* why) {
  std::fprintf(stderr, "orvessa-installer: %s refused: %s\n", package.c_str(), why);
}

// Closes the descriptor on every way out of a function. Copying is forbidden because two owners
// would close the same number twice; the -1 of a failed open is left alone.
struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

bool copyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // write may take less than it was given: if it takes 4096 of 65536 bytes, the next call starts
    // at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t written = write(to, buffer + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += written;
    }
  }
}

// A folder of our own (mode 0700, fresh name) that is removed with its content when the install ends.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::filesystem::path& parent) {
    std::string pattern = (parent / "orvessa-installer.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern. When it fails, path_ stays empty,
    // which checkedCopy tests and the destructor respects.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs dpkg, waits for it and answers its exit status. kDpkgNotStarted stands for a failed start
// or wait, and also for a dpkg ended by a signal.
int runDpkg(const std::string& dpkg, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "dpkg");
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, so they are taken after the insert above
  // and the vector must not change before the spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // By its absolute path: no lookup in a PATH that the caller chose.
  if (dpkg.empty() || dpkg[0] != '/' || posix_spawn(&pid, dpkg.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("orvessa-installer: dpkg");
    return kDpkgNotStarted;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kDpkgNotStarted;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kDpkgNotStarted;
}

// The package's own name, from the control file of the checked copy; empty when dpkg cannot tell it.
std::string debianPackageNameOf(const std::string& dpkg, const std::filesystem::path& copy) {
  if (dpkg.empty() || dpkg[0] != '/') return {};
  constexpr size_t kLongestAnswer = 4096;
  std::string answer;
  int status = talv::desktop::spawnWithOutput({dpkg, "--field", copy.string(), "Package"}, kLongestAnswer,
                                              [&answer](std::string_view chunk) {
                                                if (answer.size() < kLongestAnswer) answer.append(chunk);
                                              });
  if (status != 0) return {};
  // The first line only: "orvessa\n" gives "orvessa", and an answer without a line end is taken
  // whole.
  return answer.substr(0, answer.find('\n'));
}

// Opens the package without following links, checks its type and owner, copies it into `folder` and checks the
// copy's digest. 0 with the copy's path, or kPackageRefused.
int checkedCopy(const Request& request, const InstallSetup& setup, const PrivateFolder& folder,
                std::filesystem::path& copy) {
  // O_NOFOLLOW: a link put in the package's place is refused; O_NONBLOCK: so is a pipe, without waiting.
  FileDescriptor original(open(request.package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (original.fd < 0) {
    refuse(request.package, errno == ELOOP ? "it is a link" : "it cannot be opened");
    return kPackageRefused;
  }
  // Asks about the open descriptor, not the path, so type and owner belong to the very file that
  // is copied, even if the path is changed meanwhile.
  if (fstat(original.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    refuse(request.package, "not a regular file");
    return kPackageRefused;
  }
  if (info.st_uid != setup.owner) {
    refuse(request.package, "it does not belong to the user who asked");
    return kPackageRefused;
  }
  // The copy cannot change after the check: the customer can neither write nor replace it.
  if (folder.path().empty()) {
    refuse(request.package, "no private folder for its copy");
    return kPackageRefused;
  }
  copy = folder.path() / "package.deb";
  {
    // O_EXCL makes the open fail if the name already exists. The inner block closes the copy
    // before its digest is read and dpkg opens it.
    FileDescriptor target(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.fd < 0 || !copyAll(original.fd, target.fd) || fsync(target.fd) != 0) {
      refuse(request.package, "it cannot be copied");
      return kPackageRefused;
    }
  }
  // The digest is taken from the copy, not the original, so the bytes that were checked are the
  // ones dpkg reads.
  if (!sameMd5IgnoringCase(fileMd5WithPath(copy), request.md5)) {
    refuse(request.package, "its digest differs");
    return kPackageRefused;
  }
  return 0;
}

}  // namespace

// Options may come in any order, and a repeated one keeps its last value. -allowUntrusted is
// accepted without effect.
std::optional<Request> parseArguments(const std::vector<std::string>& arguments) {
  Request request;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A value option at the very end fails its own test, falls through to the last branch and is
    // refused, as with a lone "-pkg".
    bool hasValue = i + 1 < arguments.size();
    if (argument == "-pkg" && hasValue) request.package = arguments[++i];
    else if (argument == "-target" && hasValue) request.target = arguments[++i];
    else if (argument == "-md5" && hasValue) request.md5 = arguments[++i];
    else if (argument == "-uninstall") request.uninstall = true;
    else if (argument != "-allowUntrusted") return std::nullopt;
  }
  // The package, its digest and the target are needed for an uninstall as well, since the package
  // file supplies the name to remove.
  bool complete = !request.package.empty() && request.package[0] == '/' && isMd5Text(request.md5) &&
                  (request.target == "LocalSystem" || request.target == "/");
  return complete ? std::optional<Request>(request) : std::nullopt;
}

uid_t invokingUser() {
  if (getuid() != 0) return getuid();
  // pkexec names the user who asked; without it the caller is root itself.
  const char* asking = std::getenv("PKEXEC_UID");
  unsigned long uid = 0;
  // "1000" gives 1000; a missing, empty or non-numeric value, or one too large for unsigned long,
  // gives 0, meaning root.
  if (!asking || std::from_chars(asking, asking + std::char_traits<char>::length(asking), uid).ec != std::errc()) {
    return 0;
  }
  return static_cast<uid_t>(uid);
}

int install(const Request& request, const InstallSetup& setup) {
  // Declared before the copy is made and destroyed on return, so the folder lasts until dpkg has
  // finished.
  PrivateFolder folder(setup.workFolder);
  std::filesystem::path copy;
  if (int refused = checkedCopy(request, setup, folder, copy)) return refused;
  std::printf("installing %s\n", request.package.c_str());
  // Flushed so that this line comes before dpkg's own output, even when stdout is a file or pipe.
  std::fflush(stdout);
  // "--" ends dpkg's options, so the path after it can only be a file.
  return runDpkg(setup.dpkg, {"--install", "--", copy.string()});
}

int uninstall(const Request& request, const InstallSetup& setup) {
  PrivateFolder folder(setup.workFolder);
  std::filesystem::path copy;
  if (int refused = checkedCopy(request, setup, folder, copy)) return refused;
  std::string name = debianPackageNameOf(setup.dpkg, copy);
  // Also catches the empty name that debianPackageNameOf gives when dpkg fails.
  if (!isDebianPackageName(name)) {
    refuse(request.package, "it names no Debian package");
    return kPackageRefused;
  }
  std::printf("removing %s\n", name.c_str());
  std::fflush(stdout);
  // The name starts with a letter or digit: dpkg cannot take it for an option.
  return runDpkg(setup.dpkg, {"--remove", name});
}

int run(const Request& request, const InstallSetup& setup) {
  return request.uninstall ? uninstall(request, setup) : install(request, setup);
}

// At least two characters: lower-case letters and digits anywhere, and "+", "-" and "." after the
// first. So "g++" passes, while "-r" fails at its first character and "Foo" at its capital.
bool isDebianPackageName(const std::string& name) {
  if (name.size() < 2) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && (i == 0 || (c != '+' && c != '-' && c != '.'))) return false;
  }
  return true;
}

}  // namespace orvessa::installer
