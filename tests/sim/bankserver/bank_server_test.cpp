#include "sim/bankserver/bank_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talv::sim {
namespace {

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

const TestCertificates& certificates() {
  static const TestCertificates made = makeTestCertificates();
  return made;
}

// A blocking TCP connection to the server on 127.0.0.1; every wait bounded by five seconds unless told otherwise.
int connectTo(uint16_t port, std::chrono::seconds wait = std::chrono::seconds(5)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{static_cast<time_t>(wait.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset instead of an orderly end.
void resetAndClose(int fd) {
  linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

SslContext clientContext() {
  SslContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  BIO* pem = BIO_new_mem_buf(certificates().caPem.data(), static_cast<int>(certificates().caPem.size()));
  X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca);
  X509_free(ca);
  BIO_free(pem);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// The client's first flight (its ClientHello), made without a server.
std::string clientHello() {
  SslContext context = clientContext();
  Ssl ssl(SSL_new(context.get()), SSL_free);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_connect(ssl.get());  // stops at once: it wants the server's answer
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A connection that has sent the client's first flight and nothing more.
int connectAndSayHello(uint16_t port) {
  int fd = connectTo(port);
  const std::string hello = clientHello();
  (void)!write(fd, hello.data(), hello.size());
  return fd;
}

// A client after a finished handshake, with its socket.
struct Session {
  SslContext context = clientContext();
  Ssl ssl{nullptr, SSL_free};
  int fd = -1;

  explicit Session(uint16_t port, std::chrono::seconds wait = std::chrono::seconds(5)) : fd(connectTo(port, wait)) {
    ssl.reset(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) ssl.reset();
  }
  ~Session() {
    if (fd >= 0) close(fd);
  }
  bool send(const std::string& text) {
    return ssl && SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  // Everything until the server ends the connection.
  std::string answer() {
    std::string all;
    char buffer[4096];
    for (int n; ssl && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
    return all;
  }
  // Whether the server has ended the connection (or sent something) within the time given.
  bool serverEnded(std::chrono::milliseconds within) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(within.count())) == 1;
  }
};

constexpr const char* kPath = "/perbank/ocx/Halvisto/item_mac.xml";
const std::string kList = "<root>the component list</root>";

class BankServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.serve(kPath, kList);
    server.serve("/large.deb", std::string(8 << 20, 'p'));
  }
  // A good client that comes after is served (each of its waits bounded by `wait`).
  void expectServed(std::chrono::seconds wait = std::chrono::seconds(5)) {
    Session good(server.port(), wait);
    ASSERT_TRUE(good.send(std::string("GET ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answer = good.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + kList)) << answer;
  }

  BankServer server{certificates()};
};

struct FailingClient {
  const char* what;
  std::function<void(uint16_t port)> run;
};

// Each client fails in its own way; the server, and the process that runs it, carry on.
TEST_F(BankServerTest, OutlivesEveryClientThatFails) {
  const FailingClient clients[] = {
      {"connects and hangs up", [](uint16_t port) { close(connectTo(port)); }},
      {"hangs up during the handshake", [](uint16_t port) { close(connectAndSayHello(port)); }},
      {"resets during the handshake", [](uint16_t port) { resetAndClose(connectAndSayHello(port)); }},
      {"sends half a request and hangs up",
       [](uint16_t port) {
         Session half(port);
         half.send("GET /perbank/ocx/Hal");
       }},
      {"sends half a request and resets",
       [](uint16_t port) {
         Session half(port);
         half.send("GET /perbank/ocx/Hal");
         resetAndClose(half.fd);
         half.fd = -1;
       }},
      {"hangs up in the middle of a large answer",
       [](uint16_t port) {
         Session early(port);
         early.send("GET /large.deb HTTP/1.1\r\n\r\n");
         char some[100];
         SSL_read(early.ssl.get(), some, sizeof some);
       }},
      {"sends no TLS at all", [](uint16_t port) {
         int fd = connectTo(port);
         (void)!write(fd, "GET / HTTP/1.1\r\n\r\n", 18);
         close(fd);
       }},
  };
  ASSERT_TRUE(server.start());
  for (const FailingClient& client : clients) {
    SCOPED_TRACE(client.what);
    for (int round = 0; round < 3; ++round) client.run(server.port());
    expectServed();
  }
}

// A client that sends its request a byte at a time, and one that says nothing after connecting, are cut off
// at the server's bound for one client; the next client is served.
TEST_F(BankServerTest, CutsOffASlowClientAtTheBound) {
  server.limitClientTime(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.start());
  const auto started = std::chrono::steady_clock::now();
  Session slow(server.port());
  ASSERT_TRUE(slow.ssl);
  const std::string request = "GET /perbank/ocx/Halvisto/item_mac.xml HTTP/1.1\r\n\r\n";
  bool ended = false;
  for (char c : request) {
    if ((ended = slow.serverEnded(std::chrono::milliseconds(50)))) break;
    ASSERT_TRUE(slow.send(std::string(1, c)));
  }
  EXPECT_TRUE(ended || slow.serverEnded(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(slow.answer().find(kList), std::string::npos);

  int silent = connectTo(server.port());
  expectServed();
  close(silent);
}

// Idle clients hold only their own connections: some connect and say nothing, some stop after their first
// flight, some finish the handshake and send no request. A client that comes after them is served while they
// all stay connected, far within their bound of an hour; a server that served one client at a time would keep
// it waiting for that hour (and the client gives up after a minute, so such a server fails here).
TEST_F(BankServerTest, IdleClientsDelayNobody) {
  server.limitClientTime(std::chrono::hours(1));
  ASSERT_TRUE(server.start());
  std::vector<int> silent, greeted;
  for (int i = 0; i < 15; ++i) {
    silent.push_back(connectTo(server.port()));
    greeted.push_back(connectAndSayHello(server.port()));
  }
  std::vector<std::unique_ptr<Session>> quiet;
  for (int i = 0; i < 5; ++i) {
    quiet.push_back(std::make_unique<Session>(server.port(), std::chrono::seconds(60)));
    ASSERT_TRUE(quiet.back()->ssl) << "handshake " << i << " waited for another client";
  }
  expectServed(std::chrono::seconds(60));
  for (int fd : silent) {
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 0), 0) << "the server ended a silent client to serve another";
    close(fd);
  }
  for (int fd : greeted) close(fd);
}

// The clients served at once are bounded: with both places taken, a third client waits in the listen queue
// without an answer, and is served as soon as one of the two hangs up.
TEST_F(BankServerTest, ServesABoundedNumberAtOnce) {
  server.limitClientTime(std::chrono::hours(1));
  server.limitClients(2);
  ASSERT_TRUE(server.start());
  auto first = std::make_unique<Session>(server.port(), std::chrono::seconds(60));
  Session second(server.port(), std::chrono::seconds(60));
  ASSERT_TRUE(first->ssl && second.ssl);
  int third = connectAndSayHello(server.port());
  pollfd answered{third, POLLIN, 0};
  EXPECT_EQ(poll(&answered, 1, 300), 0) << "a third client was served beyond the bound of two";
  first.reset();
  EXPECT_EQ(poll(&answered, 1, 60000), 1) << "the third client was not served after a place came free";
  close(third);
}

}  // namespace
}  // namespace talv::sim
