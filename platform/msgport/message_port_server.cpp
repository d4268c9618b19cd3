/*
 * Accepts connections on a named socket and answers each one's requests on its own thread. The
 * accept loop adds entries to connections_, and each serving thread marks its entry closed by
 * setting fd to -1; both do so under mutex_, which is what lets stop() shut down descriptors that
 * are still open. Finished threads are collected when a later connection arrives, and stop() joins
 * the others after the accept loop has ended.
 */
#include "platform/msgport/message_port_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/msgport/socket_util.h"

namespace talv::msgport {

namespace {
// 65536 bytes of data after the 4-byte message id.
constexpr size_t kMaxRequest = 64 * 1024 + 4;
}

PortServer::PortServer(std::string folder, std::string name, HandlerFactory factory)
    : folder_(std::move(folder)), name_(std::move(name)), factory_(std::move(factory)) {}

PortServer::~PortServer() { stop(); }

bool PortServer::start() {
  path_ = portPath(folder_, name_);
  if (path_.empty()) return false;
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!detail::folderIsSafe(folder_.c_str())) return false;
  struct stat st {};
  // lstat looks at the entry itself, not at a link's target. Only a socket is removed to make room
  // for bind; another kind of file makes start() fail and stays untouched.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return false;
    ::unlink(path_.c_str());  // left behind by a service that ended without cleaning up
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  ::chmod(path_.c_str(), 0600);
  // Started last, because the loop polls both listenFd_ and wakePipe_ from its first round.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void PortServer::stop() {
  // Makes a second call, or the destructor after an explicit stop(), do nothing.
  if (listenFd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the sweep below: a connection accepted afterwards is closed by
    // the accept loop instead of joining a list already swept.
    stopping_ = true;
    // Shutdown wakes a thread blocked in recv but leaves the descriptor open, since closing it is
    // the serving thread's part.
    for (Connection &connection : connections_)
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
  }
  char wake = 1;
  (void)!::write(wakePipe_[1], &wake, 1);
  // Joined without holding mutex_, which the accept loop and the serving threads need in order to
  // finish.
  if (acceptThread_.joinable()) acceptThread_.join();
  // The accept loop has ended, so the list no longer changes but for the fds, which the serving threads
  // close under the mutex; their threads are only touched here.
  for (Connection &connection : connections_)
    if (connection.thread.joinable()) connection.thread.join();
  connections_.clear();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
  ::unlink(path_.c_str());
  stopping_ = false;
}

std::vector<std::thread> PortServer::takeFinished() {
  std::vector<std::thread> finished;
  for (auto it = connections_.begin(); it != connections_.end();)
    if (it->fd < 0) {
      finished.push_back(std::move(it->thread));
      // Erasing from a std::list leaves the other entries where they are, so the pointers held by
      // running serve() calls stay valid.
      it = connections_.erase(it);
    } else {
      ++it;
    }
  return finished;
}

void PortServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte written by stop() is not read; its arrival alone ends the loop.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!detail::peerIsTrusted(fd)) {
      ::close(fd);
      continue;
    }
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      finished = takeFinished();
      // The thread is stored while mutex_ is held. serve() needs that mutex to set fd to -1, so
      // even a connection that ends at once cannot look finished before its thread member is
      // filled in.
      Connection *connection = &connections_.emplace_back(Connection{fd, {}});
      try {
        connection->thread = std::thread([this, connection] { serve(connection); });
      } catch (const std::system_error &) {
        ::close(fd);  // no thread to serve it: the client sees the connection closed
        connections_.pop_back();
      }
    }
    // Joined outside the lock, so that a thread still exiting does not hold up the others.
    for (std::thread &thread : finished) thread.join();
  }
}

void PortServer::serve(Connection *connection) {
  const int fd = connection->fd;  // only this thread changes it
  std::unique_ptr<ConnectionHandler> handler = factory_();
  Bytes buffer(kMaxRequest);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Covers a closed connection (0), an error (-1) and a datagram too short for an id. Exactly 4
    // bytes is a valid request with an empty payload.
    if (n < 4) break;
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(buffer[i]) << (8 * i);
    Bytes payload(buffer.begin() + 4, buffer.begin() + n);
    std::optional<Bytes> reply = handler->handle(static_cast<int32_t>(id), payload);
    if (!reply) break;
    if (::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) break;
  }
  handler.reset();  // before stop() may return: the handler may point into the server's owner
  std::lock_guard<std::mutex> lock(mutex_);  // stop() shuts down open fds under it: never a reused number
  ::close(fd);
  // Once the lock is released the accept loop may erase this entry, so nothing may use connection
  // after this.
  connection->fd = -1;
}

}  // namespace talv::msgport
