#include "sim/bankserver/bank_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <sstream>
#include <system_error>

namespace talv::sim {
namespace {

constexpr size_t kLargestRequest = 16 * 1024;
// What a stalling answer announces beyond the part it sends.
constexpr size_t kStalledRest = 1024;

// A piece of a file read and sent at a time: what a client costs the server while it is sent a file.
constexpr size_t kFilePiece = 64 * 1024;
// How long the accept loop rests when no descriptor was left for the last client, unless a client ends first.
constexpr int kRestWithoutDescriptorsMs = 250;

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 400: return "Bad Request";
    default: return "Status";
  }
}

}  // namespace

BankServer::BankServer(const TestCertificates& certificates) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) return;
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(certificates.serverCertPem.data(), static_cast<int>(certificates.serverCertPem.size()));
  BIO* keyBio = BIO_new_mem_buf(certificates.serverKeyPem.data(), static_cast<int>(certificates.serverKeyPem.size()));
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert && key && SSL_CTX_use_certificate(context_, cert) == 1 && SSL_CTX_use_PrivateKey(context_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
}

BankServer::~BankServer() {
  stop();
  if (context_) SSL_CTX_free(context_);
}

bool BankServer::start(uint16_t port) {
  if (!context_ || listener_ >= 0) return false;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(wakePipe_, O_CLOEXEC) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  if (pipe2(endedPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(listener_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void BankServer::stop() {
  if (listener_ < 0) return;
  char byte = 0;
  (void)!write(wakePipe_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  close(listener_);
  for (int* pipe : {wakePipe_, endedPipe_}) {
    close(pipe[0]);
    close(pipe[1]);
  }
  listener_ = -1;
}

std::string BankServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void BankServer::serve(const std::string& path, std::string body, int status, std::vector<std::string> headers) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::make_shared<const Answer>(Answer{status, std::move(body), false, std::move(headers)});
  counts_.try_emplace(path, 0);
}

void BankServer::stall(const std::string& path, std::string firstPart) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::make_shared<const Answer>(Answer{200, std::move(firstPart), true});
  counts_.try_emplace(path, 0);
}

void BankServer::serveFolder(const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  root_ = root;
}

int BankServer::requestCount(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void BankServer::run() {
  // A client that hangs up while the server writes makes the write fail, never end the process: SIGPIPE, which
  // the kernel raises in the writing thread, stays blocked in this one and in the clients' threads, which
  // inherit its mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Set when accept4 found no descriptor left for a client: the pending client stays in the queue, and the
  // listener, which poll would report ready at once, is left out until a client ends (or a rest has passed,
  // for descriptors freed elsewhere in the process), so the loop waits instead of spinning.
  bool outOfDescriptors = false;
  for (;;) {
    reapClients(false);
    // At the bound the listener is left out: new clients wait in its queue until a client's thread ends.
    const bool full = clients_.size() >= mostClients_ || outOfDescriptors;
    pollfd fds[3] = {{wakePipe_[0], POLLIN, 0}, {endedPipe_[0], POLLIN, 0}, {full ? -1 : listener_, POLLIN, 0}};
    const int ready = poll(fds, 3, outOfDescriptors ? kRestWithoutDescriptorsMs : -1);
    if (ready < 0) continue;
    if (fds[0].revents) break;
    if (ready == 0 || fds[1].revents) {
      outOfDescriptors = false;
      char drained[64];
      while (read(endedPipe_[0], drained, sizeof drained) > 0) {
      }
      continue;
    }
    if (!(fds[2].revents & POLLIN)) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      outOfDescriptors = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      continue;
    }
    Client& client = clients_.emplace_back();
    try {
      client.thread = std::thread([this, connection, &client] {
        // Nothing a client sends or asks for may end the server: whatever fails while it is served ends its
        // connection only.
        try {
          handle(connection);
        } catch (...) {
        }
        ERR_clear_error();
        close(connection);
        client.ended = true;
        const char byte = 0;
        (void)!write(endedPipe_[1], &byte, 1);  // a full pipe already wakes the accept loop
      });
    } catch (const std::system_error&) {
      close(connection);  // no thread for it: the client sees its connection end
      clients_.pop_back();
    }
  }
  reapClients(true);
}

void BankServer::reapClients(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || it->ended) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void BankServer::count(const std::string& path) {
  // Under mutex_. Paths with a fixed answer have their entry from the start.
  if (auto it = counts_.find(path); it != counts_.end()) {
    ++it->second;
  } else if (counts_.size() < mostCountedPaths_ + answers_.size()) {
    counts_.emplace(path, 1);
  }
}

BankServer::Reply BankServer::replyFor(const std::string& path) {
  static const auto kNotFound = std::make_shared<const Answer>(Answer{404, "<html><body>not found</body></html>"});
  static const auto kFound = std::make_shared<const Answer>(Answer{200, ""});
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    count(path);
    if (auto it = answers_.find(path); it != answers_.end()) return {it->second};
    root = root_;
  }
  // The file is opened outside the lock, so that other clients' answers do not wait for the disk.
  if (std::optional<FolderFile> file = openFileBelow(root, path, largestFile_)) return {kFound, std::move(file)};
  return {kNotFound};
}

void BankServer::waitForHangUp(int connection) const {
  for (;;) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    return;  // the client closed or wrote, the server stops, or poll failed
  }
}

bool BankServer::waitToRetry(SSL* ssl, int result, Deadline deadline) const {
  const int error = SSL_get_error(ssl, result);
  const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
  if (events == 0) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{SSL_get_fd(ssl), events, 0}, {wakePipe_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[1].revents == 0;
  }
}

template <typename Step>
int BankServer::untilDone(SSL* ssl, Deadline deadline, Step step) const {
  for (;;) {
    const int result = step();
    if (result > 0 || !waitToRetry(ssl, result, deadline)) return result;
  }
}

bool BankServer::sendAll(SSL* ssl, const char* data, size_t size, Deadline deadline) const {
  for (size_t sent = 0; sent < size;) {
    const int piece = static_cast<int>(std::min<size_t>(size - sent, kFilePiece));
    const int n = untilDone(ssl, deadline, [&] { return SSL_write(ssl, data + sent, piece); });
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool BankServer::sendFile(SSL* ssl, const FolderFile& file, Deadline deadline) const {
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(file.size, kFilePiece)));
  for (uint64_t sent = 0; sent < file.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(file.size - sent, piece.size()));
    const ssize_t n = pread(file.fd.get(), piece.data(), want, static_cast<off_t>(sent));
    if (n < 0 && errno == EINTR) continue;
    // A file cut short while it is sent ends the connection before the announced length: the client sees a
    // broken answer, never a short one taken for whole.
    if (n <= 0 || !sendAll(ssl, piece.data(), static_cast<size_t>(n), deadline)) return false;
    sent += static_cast<uint64_t>(n);
  }
  return true;
}

void BankServer::handle(int connection) {
  const std::unique_ptr<SSL, decltype(&SSL_free)> owned(SSL_new(context_), SSL_free);
  SSL* ssl = owned.get();
  if (!ssl) return;
  SSL_set_fd(ssl, connection);
  // The whole exchange, handshake included, has one bound: a client that stalls or trickles cannot hold its
  // thread, one of the server's bounded number, for long. The handshake and the request have a shorter one, so
  // that a client that connects and says nothing gives its place up sooner. A failed handshake ends the
  // connection without another word.
  const auto connected = std::chrono::steady_clock::now();
  const Deadline deadline = connected + clientBound_;
  const Deadline requestDeadline = std::min(deadline, connected + requestBound_);
  if (untilDone(ssl, requestDeadline, [&] { return SSL_accept(ssl); }) != 1) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kLargestRequest) {
    int n = untilDone(ssl, requestDeadline, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  static const auto kBadRequest = std::make_shared<const Answer>(Answer{400, "bad request"});
  Reply reply{kBadRequest};
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  if (method == "GET" && !target.empty()) reply = replyFor(target.substr(0, target.find('?')));
  const Answer& answer = *reply.answer;
  // A stalling answer announces more than it sends.
  const uint64_t announced =
      reply.file ? reply.file->size : answer.body.size() + (answer.stalls ? kStalledRest : 0);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) +
                     "\r\nContent-Length: " + std::to_string(announced) +
                     "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  for (const std::string& header : answer.headers) head += header + "\r\n";
  head += "\r\n";
  const bool sent = sendAll(ssl, head.data(), head.size(), deadline) &&
                    sendAll(ssl, answer.body.data(), answer.body.size(), deadline) &&
                    (!reply.file || sendFile(ssl, *reply.file, deadline));
  if (!sent) return;
  if (answer.stalls) waitForHangUp(connection);
  SSL_shutdown(ssl);
}

}  // namespace talv::sim
