// A token daemon that answers whatever the fuzzer's input says: every request it reads gets the next answer of
// the input, framed as [length u16 big-endian][bytes]; once the answers run out it closes the connection.
// It serves one end of a socket pair, or connections to a listening socket one after another.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace krn_fuzz {

// Settings that leave the machine alone: no settings file, no PIN-pad library, short waits, and the daemon's
// sockets in the folder given (or the default when null).
inline void QuietSettings(const char* socketDir) {
  setenv("KRN_TALV_CONFIG", "/nonexistent/KRN_TALV_Dll.conf", 1);
  setenv("KRN_TALV_PINPAD_LIBRARY", "/nonexistent/pinpad.so", 1);
  setenv("KRN_TALV_DAEMON_TIMEOUT_MS", "2000", 1);
  setenv("KRN_TALV_BUTTON_TIMEOUT_MS", "50", 1);
  if (socketDir != nullptr) setenv("KRN_TALV_SOCKET_DIR", socketDir, 1);
}

class HostileDaemon {
 public:
  HostileDaemon(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  ~HostileDaemon() { Stop(); }
  HostileDaemon(const HostileDaemon&) = delete;
  HostileDaemon& operator=(const HostileDaemon&) = delete;

  // The client's end of a socket pair whose other end this daemon serves; -1 when none can be made.
  int ServePair() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    m_thread = std::thread([this, served = pair[1]] {
      Serve(served);
      close(served);
    });
    return pair[0];
  }

  // Listens at the path and serves its connections one after another until Stop.
  bool ServePath(const std::string& path) {
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_listener < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 4) != 0)
      return false;
    m_path = path;
    if (pipe(m_wake) != 0) return false;
    m_thread = std::thread([this] {
      for (;;) {
        pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(entries, 2, -1) <= 0 || (entries[1].revents & POLLIN) != 0) return;
        const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        Serve(connection);
        close(connection);
      }
    });
    return true;
  }

  void Stop() {
    if (m_wake[1] >= 0) {
      const char stop = 1;
      (void)!write(m_wake[1], &stop, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int* fd : {&m_listener, &m_wake[0], &m_wake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    if (!m_path.empty()) unlink(m_path.c_str());
    m_path.clear();
  }

 private:
  // Answers each request with the next answer until the input or the client ends.
  void Serve(int fd) {
    std::vector<uint8_t> request(70000);
    for (;;) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(entries, m_wake[0] >= 0 ? 2 : 1, -1) <= 0 || (entries[1].revents & POLLIN) != 0) return;
      if (recv(fd, request.data(), request.size(), 0) <= 0) return;
      if (m_size - m_at < 2) return;
      size_t length = static_cast<size_t>(m_data[m_at] << 8 | m_data[m_at + 1]);
      m_at += 2;
      if (length > m_size - m_at) length = m_size - m_at;
      const uint8_t* answer = m_data + m_at;
      m_at += length;
      if (length > 0 && send(fd, answer, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return;
      if (length == 0) return;  // an empty answer: the daemon hangs up instead
    }
  }

  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::string m_path;
  std::thread m_thread;
};

}  // namespace krn_fuzz
