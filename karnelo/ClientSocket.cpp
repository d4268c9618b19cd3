/*
 * Carries bytes to and from a local daemon over one stream socket, whose descriptor m_socket is
 * the only state the calls share. ClientInitSession creates the descriptor; ClientSetupSession
 * then makes it non-blocking, connects it and checks the peer, and must succeed before data is
 * sent or received. Sending and receiving run the same loop: WaitFor polls for readiness, one send
 * or recv follows, and an interrupted or would-block result goes back to polling. A failed setup
 * closes the descriptor, so a retry starts again from ClientInitSession.
 */
#include "karnelo/ClientSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "karnelo/Bin/LGN30/lgntrace.h"

namespace Tokra {

namespace {

// Waits for the events; 1 ready, 0 time limit passed, -1 error. Signals restart the wait with the time left.
int WaitFor(int socket, short events, u32 timeoutMs, short* revents) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeoutMs != CLIENT_NO_TIME_LIMIT;
  const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
  for (;;) {
    int wait = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A deadline already passed gives 0, so poll checks the descriptor once more; a negative
      // value would make it wait without end.
      wait = left > 0 ? static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)) : 0;
    }
    pollfd entry{socket, events, 0};
    int n = poll(&entry, 1, wait);
    if (n > 0) {
      *revents = entry.revents;
      return 1;
    }
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void TraceErrno(const char* format) {
  // errno is copied first, because the trace call may itself change it.
  int saved = errno;
  LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::g_TokenTrace, 3, format, saved, std::strerror(saved));
}

}  // namespace

// The kernel supplies the peer's ids, so the peer cannot state its own. A failed query or an
// answer of another size counts as a refusal.
bool PeerIsTrusted(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == 0 || peer.uid == getuid();
}

int ClientSocket::ClientInitSession() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    return 1;
  }
  m_socket = fd;
  return 0;
}

int ClientSocket::ClientSetupSession(const char* path) {
  const LGN::CTraceFileAndLineInfo trace(__FILE__, __LINE__);
  // The existing flags are kept and O_NONBLOCK is added before connect, so neither connect nor a
  // later send or recv can block outside WaitFor's time limit.
  int flags = fcntl(m_socket, F_GETFL);
  if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) < 0) {
    int saved = errno;
    trace(LGN::g_TokenTrace, 3, "TokraTools Error: connect to %s setnonblock socket %d: %s\n", path, saved,
          std::strerror(saved));
    ClientCloseSession();
    return 1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  // sun_path must keep room for a final NUL: with Linux's 108 bytes, 107 characters is the longest
  // path accepted. A null path counts as length 0.
  if (length == 0 || length >= sizeof address.sun_path) {
    trace(LGN::g_TokenTrace, 3, "TokraTools Error: connect to %s client socket %d: %s\n", path ? path : "",
          ENAMETOOLONG, std::strerror(ENAMETOOLONG));
    ClientCloseSession();
    return 1;
  }
  std::memcpy(address.sun_path, path, length);
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    int saved = errno;
    trace(LGN::g_TokenTrace, 3, "TokraTools Error: connect to %s client socket %d: %s\n", path, saved,
          std::strerror(saved));
    ClientCloseSession();
    return 1;
  }
  // Nothing goes to a socket that anyone could have put in the daemon's place.
  if (!PeerIsTrusted(m_socket)) {
    trace(LGN::g_TokenTrace, 3, "TokraTools Error: connect to %s client socket %d: %s\n", path, EPERM,
          "peer is neither root nor the calling user");
    ClientCloseSession();
    return 1;
  }
  return 0;
}

// The time limit applies to each wait for room, not to the whole transfer, so a long send may take
// longer in total. After a failure, part of the data may already have gone out.
int ClientSocket::ClientSendData(const void* data, u32 length, u32 timeoutMs) {
  if (m_socket <= 0 || (data == nullptr && length > 0)) return CLIENT_ERROR;
  const auto* bytes = static_cast<const u8*>(data);
  u32 sent = 0;
  while (sent < length) {
    short revents = 0;
    int ready = WaitFor(m_socket, POLLOUT, timeoutMs, &revents);
    if (ready == 0) {
      TraceErrno("TokraTools ClientSendData  timeout!! errno:%d,%s\n");
      return CLIENT_NO_RESULT;
    }
    if (ready < 0) return CLIENT_ERROR;
    // POLLERR and POLLHUP pass on to send, whose errno then names the real cause.
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return CLIENT_NOT_READY;
    ssize_t n = send(m_socket, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<u32>(n);
    } else if (n == 0 || errno == EPIPE || errno == ECONNRESET) {
      TraceErrno("TokraTools ClientSendData  peer closed the socket!! errno:%d,%s\n");
      return CLIENT_ERROR;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return CLIENT_ERROR;
    }
  }
  return 0;
}

int ClientSocket::ClientRecvData(void* buffer, u32* length, u32 timeoutMs) {
  if (length == nullptr) return CLIENT_ERROR;
  // The room is saved before *length is cleared, so every later failure already reports 0 bytes.
  const u32 room = *length;
  *length = 0;
  if (room == 0) return 0;
  if (buffer == nullptr || m_socket <= 0) return CLIENT_ERROR;
  for (;;) {
    short revents = 0;
    int ready = WaitFor(m_socket, POLLIN, timeoutMs, &revents);
    if (ready == 0) {
      TraceErrno("TokraTools ClientRecvData  timeout!! errno:%d,%s\n");
      return CLIENT_NOT_READY;
    }
    if (ready < 0) return CLIENT_ERROR;
    if (!(revents & (POLLIN | POLLERR | POLLHUP))) {
      TraceErrno("TokraTools ClientRecvData  very strange situation!! errno:%d,%s\n");
      return CLIENT_NOT_READY;
    }
    ssize_t n = recv(m_socket, buffer, room, 0);
    if (n > 0) {
      // An answer must arrive whole in one read; one that fills the room and goes on does not fit.
      if (static_cast<u32>(n) == room) {
        u8 more = 0;
        // MSG_PEEK leaves the byte queued. With room for 100 and 150 bytes waiting, recv takes
        // 100, the peek finds another, and the call fails with *length still 0.
        if (recv(m_socket, &more, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
          TraceErrno("TokraTools ClientRecvData  answer longer than the buffer!! errno:%d,%s\n");
          return CLIENT_ERROR;
        }
      }
      *length = static_cast<u32>(n);
      return 0;
    }
    if (n == 0) {
      TraceErrno("TokraTools ClientRecvData  peer closed the socket!! errno:%d,%s\n");
      return CLIENT_ERROR;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      TraceErrno("TokraTools ClientRecvData  ignore the signals!! errno:%d,%s\n");
      return CLIENT_ERROR;
    }
  }
}

int ClientSocket::ClientSendMessage(u8 type, const void* payload, u16 length, u32 timeoutMs) {
  if (payload == nullptr && length > 0) return CLIENT_ERROR;
  // Header and payload share one buffer and go out through one ClientSendData call. A length of
  // 300 (0x012C) gives the length bytes 0x01 and 0x2C.
  std::vector<u8> frame(3 + static_cast<size_t>(length));
  frame[0] = type;
  frame[1] = static_cast<u8>(length >> 8);
  frame[2] = static_cast<u8>(length);
  if (length > 0) std::memcpy(frame.data() + 3, payload, length);
  return ClientSendData(frame.data(), static_cast<u32>(frame.size()), timeoutMs);
}

void ClientSocket::ClientCloseSession() {
  if (m_socket > 0) close(m_socket);
  // Zero marks "no socket", so a second close does nothing and later transfers are refused.
  m_socket = 0;
}

}  // namespace Tokra
