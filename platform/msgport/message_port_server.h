// Serving side of a named local message port (used by the fake monitor service and the tests). Each
// accepted connection gets a handler and a thread of its own, so that state agreed in one exchange (a session
// key) belongs to that connection only. Connections from processes of other users are refused. The server
// owns its serving threads: finished ones are joined as new connections come, the rest in stop().
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgport/message_port.h"

namespace talv::msgport {

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // The reply to one request; nullopt closes the connection without a reply.
  virtual std::optional<Bytes> handle(int32_t messageId, const Bytes &payload) = 0;
};

using HandlerFactory = std::function<std::unique_ptr<ConnectionHandler>()>;

class PortServer {
 public:
  PortServer(std::string folder, std::string name, HandlerFactory factory);
  ~PortServer();
  PortServer(const PortServer &) = delete;
  PortServer &operator=(const PortServer &) = delete;

  // Creates the folder (0700) when it is missing, binds and listens. false when the folder is unsafe, the
  // name is not a port name, or the socket cannot be bound.
  bool start();
  // Stops accepting, closes every connection, removes the socket and returns once every serving thread has
  // ended (a handler busy with a request is waited for), so that nothing a thread keeps until its exit
  // outlives the server.
  void stop();
  const std::string &path() const { return path_; }

 private:
  struct Connection {
    int fd;             // -1 once the connection is closed
    std::thread thread; // serves it; joinable until joined by the accept loop or stop()
  };

  void acceptLoop();
  void serve(Connection *connection);
  // Takes the threads of closed connections out of the list (under mutex_), for joining outside it.
  std::vector<std::thread> takeFinished();

  std::string folder_, name_, path_;
  HandlerFactory factory_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::list<Connection> connections_;  // each served by a thread of its own
  bool stopping_ = false;
};

}  // namespace talv::msgport
