#include "platform/files/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talv::files {

std::optional<std::string> ReadSmallFile(const std::string &path, size_t largest) {
  // O_NONBLOCK: a pipe or device in the file's place is refused below, never waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string bytes;
  bool whole = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= largest) {
    // One byte more than the size found: reading it means the file holds more than it said.
    bytes.assign(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t done = 0;
    whole = true;
    while (whole && done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n == 0) break;
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (errno != EINTR)
        whole = false;
    }
    if (done == bytes.size()) whole = false;
    bytes.resize(done);
  }
  close(fd);
  if (!whole) return std::nullopt;
  return bytes;
}

}  // namespace talv::files
