#pragma once
// A local HTTPS server that plays the bank's server for tests and the demo: it serves the component list and
// packages from fixed answers or from a folder, on 127.0.0.1 only. Clients are served side by side, each on a
// thread of its own, up to a bound; further clients wait in the listen queue. A client has a few seconds to
// finish its handshake and its request and ten in all, so an idle or slow client holds a place no longer than
// that: a request that finds every place taken by idle clients waits at most that long. From the folder only
// regular files below it are served, read from the open file as they are sent; a fixed answer is kept once
// however many clients are sent it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/bankserver/folder_file.h"
#include "sim/bankserver/test_certificates.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace talv::sim {

class BankServer {
 public:
  explicit BankServer(const TestCertificates& certificates);
  BankServer(const BankServer&) = delete;
  BankServer& operator=(const BankServer&) = delete;
  ~BankServer();

  // Listens on 127.0.0.1 (port 0: any free port) and accepts on a thread of its own.
  bool start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;

  // A fixed answer for a path ("/perbank/ocx/Halvisto/item_mac.xml"), with further header lines ("Name: value")
  // where given.
  void serve(const std::string& path, std::string body, int status = 200, std::vector<std::string> headers = {});
  // An answer that stalls: the headers announce more than `firstPart`, which is all that is sent; the
  // connection then stays open without data until the client gives up or the server stops. For tests of the
  // clients' no-data limit.
  void stall(const std::string& path, std::string firstPart);
  // Paths without a fixed answer are looked up as files below the folder: plain names only, no link below the
  // folder, regular files of at most limitFileSize() bytes; anything else is answered 404.
  void serveFolder(const std::filesystem::path& root);
  // How many requests asked for the path. Paths with a fixed answer are always counted; of the others, only
  // the first limitCountedPaths() distinct ones, so that a client asking for ever new paths cannot grow the
  // count without end.
  int requestCount(const std::string& path) const;
  // How long one client may take from its connection to the end of the answer (default ten seconds); a
  // stalling answer waits for the client's hang-up beyond it. Set before start().
  void limitClientTime(std::chrono::milliseconds bound) { clientBound_ = bound; }
  // How long one client may take from its connection to the end of its request, handshake included (default
  // five seconds, and never beyond limitClientTime): a client that connects and says nothing is cut then, so
  // it holds one of the places no longer. Set before start().
  void limitRequestTime(std::chrono::milliseconds bound) { requestBound_ = bound; }
  // How many distinct paths without a fixed answer are counted (default 1024). Set before start().
  void limitCountedPaths(size_t most) { mostCountedPaths_ = most; }
  // The largest file served from the folder (default 1 GiB); a larger one is answered 404. Set before start().
  void limitFileSize(uint64_t bytes) { largestFile_ = bytes; }
  // How many clients are served at once (default 64); further ones wait in the listen queue until one of those
  // ends. Set before start().
  void limitClients(size_t most) { mostClients_ = most == 0 ? 1 : most; }

 private:
  struct Answer {
    int status;
    std::string body;
    bool stalls = false;
    std::vector<std::string> headers{};
  };
  // What one request is sent: a fixed answer, shared with every other client sent the same one, and for a
  // file from the folder the open file, whose bytes follow the answer's headers.
  struct Reply {
    std::shared_ptr<const Answer> answer;
    std::optional<FolderFile> file{};
  };
  using Deadline = std::chrono::steady_clock::time_point;
  // Waits until the client has closed the connection or the server stops.
  void waitForHangUp(int connection) const;
  // After an OpenSSL call on the non-blocking connection that gave `result`: waits until the connection is
  // ready for what the call wants, within the deadline and while the server runs. False when the call failed
  // for good, the time is up or the server stops.
  bool waitToRetry(SSL* ssl, int result, Deadline deadline) const;
  // Repeats the OpenSSL call until it succeeds (a result above 0) or waitToRetry gives up; its last result.
  template <typename Step>
  int untilDone(SSL* ssl, Deadline deadline, Step step) const;
  // Writes all the bytes within the deadline; false when the client failed or the time is up.
  bool sendAll(SSL* ssl, const char* data, size_t size, Deadline deadline) const;
  // Sends the file's announced bytes from the open file, a piece at a time; false when the client failed, the
  // time is up or the file no longer holds them.
  bool sendFile(SSL* ssl, const FolderFile& file, Deadline deadline) const;
  // One client's connection and the thread that serves it; `ended` is set as the thread's last step.
  struct Client {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  void run();
  // Joins the threads of the clients that have ended (every client's with `all`, after waiting for them).
  void reapClients(bool all);
  void handle(int connection);
  Reply replyFor(const std::string& path);
  void count(const std::string& path);

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int wakePipe_[2] = {-1, -1};
  // Written by a client's thread as it ends, so that an accept loop at its bound of clients accepts again.
  int endedPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::chrono::milliseconds clientBound_{10000};
  std::chrono::milliseconds requestBound_{5000};
  uint64_t largestFile_ = uint64_t{1} << 30;
  size_t mostCountedPaths_ = 1024;
  size_t mostClients_ = 64;
  std::thread thread_;
  std::list<Client> clients_;  // only the accepting thread touches the list
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Answer>> answers_;
  std::map<std::string, int> counts_;
  std::filesystem::path root_;
};

}  // namespace talv::sim
