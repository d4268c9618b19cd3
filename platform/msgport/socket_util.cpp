/*
 * Holds the timed wait and the ownership checks that the connecting and the serving side both
 * apply before they exchange data.
 */
#include "platform/msgport/socket_util.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talv::msgport::detail {

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed still gets one poll with no wait, so readiness that is already
    // there is reported.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;  // readiness, hang-up or error: the next call tells which
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool peerIsTrusted(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // For a connecting client, Linux reports the credentials the listener had when it called
  // listen().
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == 0 || cred.uid == ::getuid();
}

bool folderIsSafe(const char *folder) {
  struct stat st {};
  if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  // Modes 0700 and 0755 pass; 0775 fails on the group's write bit.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace talv::msgport::detail
