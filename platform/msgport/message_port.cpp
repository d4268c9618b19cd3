/*
 * Connects to a port's socket without blocking and exchanges one datagram each way per request.
 * The constructor checks the folder before connecting and the peer's user afterwards, so no
 * payload goes out until both have passed. A failure there or during an exchange goes through
 * fail(), which keeps the reason and closes the descriptor; later requests on that object then
 * return nothing at once.
 */
#include "platform/msgport/message_port.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/msgport/socket_util.h"

namespace talv::msgport {

using namespace std::chrono;

std::string portPath(const std::string &folder, const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  std::string path = folder + "/" + name;
  // The terminating NUL needs a byte too: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused. The constructor's memcpy of size() + 1 bytes relies on this.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

PortConnection::PortConnection(const PortSettings &settings, const std::string &name) : settings_(settings) {
  std::string path = portPath(settings.folder, name);
  if (path.empty()) { fail(PortError::NoPort); return; }
  if (!detail::folderIsSafe(settings.folder.c_str())) { fail(PortError::UnsafeFolder); return; }
  // Non-blocking mode turns a would-be wait into EAGAIN, which lets the settings' time-outs
  // govern; SOCK_SEQPACKET keeps datagram boundaries, so one recv takes one whole reply.
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) { fail(PortError::NoPort); return; }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A listener whose backlog is full answers EAGAIN: try again until the send time-out.
  auto deadline = steady_clock::now() + settings.sendTimeout;
  while (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) { fail(PortError::NoPort); return; }
    if (steady_clock::now() >= deadline) { fail(PortError::Timeout); return; }
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (!detail::peerIsTrusted(fd_)) { fail(PortError::PeerRefused); return; }
}

PortConnection::~PortConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void PortConnection::fail(PortError e) {
  error_ = e;
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the number again after it may have been given to another
  // file.
  fd_ = -1;
}

std::optional<Bytes> PortConnection::request(int32_t messageId, const Bytes &payload) {
  if (fd_ < 0) return std::nullopt;
  Bytes datagram(4 + payload.size());
  uint32_t id = static_cast<uint32_t>(messageId);
  // Low byte first whatever the host's order: id 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) datagram[i] = static_cast<uint8_t>(id >> (8 * i));
  std::copy(payload.begin(), payload.end(), datagram.begin() + 4);

  // Set once before the loop, so that repeated EAGAIN rounds share one sendTimeout instead of each
  // starting a new one.
  auto sendDeadline = steady_clock::now() + settings_.sendTimeout;
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(datagram.size())) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = duration_cast<milliseconds>(sendDeadline - steady_clock::now());
      if (left.count() <= 0 || !detail::waitFor(fd_, POLLOUT, left)) {
        fail(PortError::Timeout);
        return std::nullopt;
      }
      continue;
    }
    fail(PortError::SendFailed);
    return std::nullopt;
  }

  if (!detail::waitFor(fd_, POLLIN, settings_.receiveTimeout)) {
    // Closing here also means that a late reply cannot be taken for the answer to a later request.
    fail(PortError::Timeout);
    return std::nullopt;
  }
  Bytes reply(settings_.maxReply + 1);
  ssize_t n;
  // MSG_TRUNC makes recv return the datagram's real length even when the buffer is shorter: with
  // maxReply 65536, a reply of 70000 bytes gives n = 70000 and is refused below, not cut.
  do n = ::recv(fd_, reply.data(), reply.size(), MSG_TRUNC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    fail(n < 0 && errno == EAGAIN ? PortError::Timeout : PortError::NoReply);
    return std::nullopt;
  }
  if (static_cast<size_t>(n) > settings_.maxReply) {
    fail(PortError::ReplyTooLong);
    return std::nullopt;
  }
  reply.resize(static_cast<size_t>(n));
  return reply;
}

std::optional<Bytes> request(const PortSettings &settings, const std::string &name, int32_t messageId,
                             const Bytes &payload, PortError *error) {
  PortConnection connection(settings, name);
  // When the constructor failed, this returns nothing without sending, and error() still holds the
  // constructor's reason.
  std::optional<Bytes> reply = connection.request(messageId, payload);
  if (error) *error = connection.error();
  return reply;
}

}  // namespace talv::msgport
