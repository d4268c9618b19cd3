// Small helpers shared by the two sides of the message port.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace talv::msgport::detail {

// Waits until fd is ready for events (POLLIN / POLLOUT) within the timeout; EINTR is retried with the
// remaining time. true when ready.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout);
// The peer of a connected Unix socket runs as root or as our user.
bool peerIsTrusted(int fd);
// The folder exists, is a directory (not a link), belongs to root or to us, and only its owner may write.
bool folderIsSafe(const char *folder);

}  // namespace talv::msgport::detail
