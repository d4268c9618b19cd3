#include "platform/files/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace talv::files {

TrustedRead ReadTrustedFile(const std::string &path, std::string *content, size_t largest) {
  content->clear();
  // O_NOFOLLOW: a link put in the file's place is not followed; O_NONBLOCK: a pipe is refused below, not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return TrustedRead::Missing;
  struct stat st {};
  bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<size_t>(st.st_size) <= largest;
  if (trusted) {
    content->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content->size()) {
      const ssize_t n = read(fd, content->data() + done, content->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    trusted = done == content->size();
    if (!trusted) {
      explicit_bzero(content->data(), content->size());  // part of a file of secrets
      content->clear();
    }
  }
  close(fd);
  return trusted ? TrustedRead::Read : TrustedRead::Refused;
}

}  // namespace talv::files
