// Client end of a local stream socket to the token daemon. Every wait has a bound; writes never raise
// SIGPIPE; the peer must be root or the calling user.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// Results of the send and receive primitives (they surface as 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD).
inline constexpr int CLIENT_ERROR = -1;       // peer closed or error
inline constexpr int CLIENT_NOT_READY = -2;   // descriptor not ready, or the time limit passed
inline constexpr int CLIENT_NO_RESULT = -3;   // wait ended without result

inline constexpr u32 CLIENT_NO_TIME_LIMIT = 0xFFFFFFFF;

class ClientSocket {
 public:
  ClientSocket() = default;
  explicit ClientSocket(int descriptor) : m_socket(descriptor) {}
  // Does not close: the owner decides (see CTokraSocketIns).
  ~ClientSocket() = default;
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // AF_UNIX stream socket with SO_REUSEADDR; 0 or 1.
  int ClientInitSession();
  // Non-blocking connect to the path, then the peer check; 0, or 1 with the socket closed. A path that does
  // not fit the address is refused rather than cut.
  int ClientSetupSession(const char* path);
  // Writes every byte; 0, CLIENT_ERROR, CLIENT_NOT_READY or CLIENT_NO_RESULT (the wait for room timed out).
  int ClientSendData(const void* data, u32 length, u32 timeoutMs = CLIENT_NO_TIME_LIMIT);
  // One read of at most *length bytes; 0, CLIENT_ERROR or CLIENT_NOT_READY (time limit). An answer that
  // does not fit is CLIENT_ERROR. Every failure sets *length to 0.
  int ClientRecvData(void* buffer, u32* length, u32 timeoutMs);
  // Management frame [type][length u16 big-endian][payload].
  int ClientSendMessage(u8 type, const void* payload, u16 length, u32 timeoutMs = CLIENT_NO_TIME_LIMIT);
  void ClientCloseSession();
  int GetClientID() const { return m_socket; }

 protected:
  void Adopt(int descriptor) { m_socket = descriptor; }

 private:
  int m_socket = 0;
};

// True when the socket's peer runs as root or as the calling user.
bool PeerIsTrusted(int socket);

}  // namespace Tokra
