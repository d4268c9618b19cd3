// Client side of a named local message port. A port is a Unix SOCK_SEQPACKET socket named after the port
// in a folder that is a setting; each request datagram is the 32-bit message id (little-endian) followed by
// the data, each reply datagram is the data. Several exchanges may share one connection, which is how a
// caller binds a value agreed in one exchange to the next. The peer must run as root or as our user, and
// the folder must belong to root or to us and be writable by nobody else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talv::msgport {

using Bytes = std::vector<uint8_t>;

struct PortSettings {
  std::string folder;                                    // where the port sockets live
  std::chrono::milliseconds sendTimeout{30000};
  std::chrono::milliseconds receiveTimeout{30000};
  size_t maxReply = 64 * 1024;                            // longer replies are refused
};

enum class PortError {
  None,
  NoPort,         // no socket of that name, or nobody listening
  UnsafeFolder,   // folder not ours or root's, or writable by others
  PeerRefused,    // the listening process runs as another user
  SendFailed,
  Timeout,
  NoReply,        // connection closed, or an empty reply
  ReplyTooLong,
};

class PortConnection {
 public:
  // Opens a connection to the named port; check connected() / error().
  PortConnection(const PortSettings &settings, const std::string &name);
  ~PortConnection();
  PortConnection(const PortConnection &) = delete;
  PortConnection &operator=(const PortConnection &) = delete;

  bool connected() const { return fd_ >= 0; }
  PortError error() const { return error_; }
  // One request and its reply on this connection. On failure the connection is closed.
  std::optional<Bytes> request(int32_t messageId, const Bytes &payload);

 private:
  void fail(PortError e);

  PortSettings settings_;
  int fd_ = -1;
  PortError error_ = PortError::None;
};

// One request on a connection of its own, closed afterwards whatever happened.
std::optional<Bytes> request(const PortSettings &settings, const std::string &name, int32_t messageId,
                             const Bytes &payload, PortError *error = nullptr);

// Path of the port's socket, or empty when the name cannot be a port name (empty, with '/', or too long).
std::string portPath(const std::string &folder, const std::string &name);

}  // namespace talv::msgport
