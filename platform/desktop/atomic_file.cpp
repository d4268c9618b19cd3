#include "platform/desktop/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace talv::desktop {
namespace {

// Writes all the bytes to the file, flushes them to disk and closes it. False when a step fails.
bool writeAllAndClose(int fd, std::string_view bytes) {
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// Writes the bytes into a fresh temporary file whose path is the prefix and six random characters, and flushes
// them to disk. The temporary file's path, or nothing (and no file) when a step fails.
std::optional<std::string> writeTemporary(const std::string& prefix, std::string_view bytes) {
  std::string temp = prefix + "XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return std::nullopt;
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ok = writeAllAndClose(fd, bytes) && ok;
  if (!ok) {
    int failure = errno;
    unlink(temp.c_str());
    errno = failure;
    return std::nullopt;
  }
  return temp;
}

enum class Move { done, taken, failed };

// True while the name still holds the empty file that `reserved` describes (the same file, never written).
bool stillReserved(const std::filesystem::path& name, const struct stat& reserved) {
  struct stat now {};
  return lstat(name.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == reserved.st_dev &&
         now.st_ino == reserved.st_ino && now.st_size == 0;
}

// For a file system with neither a no-replace rename nor hard links: the name is reserved by an exclusive create
// of an empty file, and the temporary file is then renamed onto that reservation. The name never holds a part of
// the bytes; a failure removes the reservation only while the name still holds it.
Move moveOntoReservation(const std::string& from, const std::filesystem::path& to) {
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return errno == EEXIST ? Move::taken : Move::failed;
  struct stat reserved {};
  bool known = fstat(fd, &reserved) == 0;
  close(fd);
  if (!known) return Move::failed;  // which file the name holds cannot be told: it is left alone
  // Another process that put its own file in the reservation's place has taken the name.
  if (!stillReserved(to, reserved)) return Move::taken;
  if (rename(from.c_str(), to.c_str()) == 0) return Move::done;
  int failure = errno;
  if (stillReserved(to, reserved)) unlink(to.c_str());
  errno = failure;
  return Move::failed;
}

// Moves the temporary file to the target unless a file of that name exists. renameat2 decides in one step; on a
// file system without RENAME_NOREPLACE a hard link does the same (link never replaces), then the temporary name
// goes; on one without hard links either (a network share, FAT) the name is reserved first.
Move moveWithoutReplacing(const std::string& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Move::done;
  if (errno == EEXIST) return Move::taken;
  if (errno != EINVAL && errno != ENOSYS) return Move::failed;
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return Move::done;
  }
  if (errno == EEXIST) return Move::taken;
  return moveOntoReservation(from, to);
}

}  // namespace

bool writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  std::optional<std::string> temp = writeTemporary(target.string() + ".", bytes);
  if (!temp) return false;
  if (rename(temp->c_str(), target.c_str()) == 0) return true;
  unlink(temp->c_str());
  return false;
}

std::string numberedName(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();  // no extension, or a hidden file's name
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

size_t longestNewFileName(const std::filesystem::path& folder) {
  long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest <= 0 || longest > 4096) longest = NAME_MAX;  // unknown, or no limit of its own
  size_t numbering = numberedName("", kFreeNameAttempts).size();
  return static_cast<size_t>(longest) > numbering ? static_cast<size_t>(longest) - numbering : 1;
}

std::optional<std::filesystem::path> writeNewFile(const std::filesystem::path& folder, const std::string& name,
                                                  std::string_view bytes, std::error_code* error) {
  auto fail = [error](std::error_code why) -> std::optional<std::filesystem::path> {
    if (error) *error = why;
    return std::nullopt;
  };
  // A name of its own, so that a long name does not make the temporary one too long.
  std::optional<std::string> temp = writeTemporary((folder / ".download-").string(), bytes);
  if (!temp) return fail(std::error_code(errno, std::generic_category()));
  std::error_code why = std::make_error_code(std::errc::file_exists);
  for (int n = 0; n <= kFreeNameAttempts; ++n) {
    std::filesystem::path target = folder / (n == 0 ? name : numberedName(name, n));
    Move moved = moveWithoutReplacing(*temp, target);
    if (moved == Move::done) return target;
    if (moved == Move::failed) {
      why = std::error_code(errno, std::generic_category());
      break;
    }
  }
  unlink(temp->c_str());
  return fail(why);
}

}  // namespace talv::desktop
