#include "sim/bankserver/bank_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peak_memory.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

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

// Whether the server ended the connection: reads whatever comes until the end (an orderly one or a reset),
// false when the socket's wait ran out first.
bool endedByServer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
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
    // A test client that writes after the server has cut it sees its write fail, as a real client does (they
    // ignore SIGPIPE), instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    server.serve(kPath, kList);
    server.serve("/large.deb", std::string(8 << 20, 'p'));
  }
  // The status line and body of the answer to a GET of the path ("" when the server sent none).
  std::pair<std::string, std::string> get(const std::string& path) {
    Session client(server.port());
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    const std::string answer = client.answer();
    const size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return {};
    return {answer.substr(0, answer.find("\r\n")), answer.substr(headEnd + 4)};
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
// at the server's bound for one client; the next client is served. The slow client never finishes its header,
// so only the server's bound ends it; the bound leaves a loaded machine room for a handshake.
TEST_F(BankServerTest, CutsOffASlowClientAtTheBound) {
  server.limitClientTime(std::chrono::seconds(2));
  ASSERT_TRUE(server.start());
  Session slow(server.port());
  ASSERT_TRUE(slow.ssl);
  ASSERT_TRUE(slow.send(std::string("GET ") + kPath + " HTTP/1.1\r\nX-Slow: "));
  bool ended = false;
  for (int sent = 0; sent < 600 && !(ended = slow.serverEnded(std::chrono::milliseconds(50))); ++sent) {
    if (!slow.send("a")) break;
  }
  EXPECT_TRUE(ended || slow.serverEnded(std::chrono::seconds(5))) << "the slow client was not cut";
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
  server.limitRequestTime(std::chrono::hours(1));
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
  server.limitRequestTime(std::chrono::hours(1));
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

// The folder's files are the only ones served, and only regular ones: no path leads out of the folder (an
// absolute path after the leading '/', "..", a link to a file or folder outside), and a FIFO, a device or a
// folder costs the server nothing: each is answered 404 at once, and the server is still there and stops.
TEST_F(BankServerTest, ServesOnlyRegularFilesBelowTheFolder) {
  const talv::testing::TempFolder folder;
  const std::filesystem::path root = folder / "root", outside = folder / "outside", certs = folder / "certs";
  talv::testing::writeFile(root / "download" / "safe.deb", "the package");
  talv::testing::writeFile(root / "big.deb", std::string(33, 'b'));
  talv::testing::writeFile(outside / "secret.txt", "a secret");
  ASSERT_TRUE(writeTestCertificates(certificates(), certs));
  std::filesystem::create_symlink(outside / "secret.txt", root / "link.txt");
  std::filesystem::create_directory_symlink(outside, root / "linked");
  std::filesystem::create_symlink("/dev/zero", root / "zero");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  server.serveFolder(root);
  server.limitFileSize(32);
  ASSERT_TRUE(server.start());

  const struct {
    std::string path;
    const char* status;
  } cases[] = {
      {"/download/safe.deb", "HTTP/1.1 200 OK"},
      {"//etc/passwd", "HTTP/1.1 404 Not Found"},
      {"/" + (certs / "server-key.pem").string(), "HTTP/1.1 404 Not Found"},
      {"/" + (outside / "secret.txt").string(), "HTTP/1.1 404 Not Found"},
      {"/../outside/secret.txt", "HTTP/1.1 404 Not Found"},
      {"/download/../../outside/secret.txt", "HTTP/1.1 404 Not Found"},
      {"/download//safe.deb", "HTTP/1.1 404 Not Found"},
      {"/./download/safe.deb", "HTTP/1.1 404 Not Found"},
      {"/link.txt", "HTTP/1.1 404 Not Found"},
      {"/linked/secret.txt", "HTTP/1.1 404 Not Found"},
      {"/download", "HTTP/1.1 404 Not Found"},
      {"/download/", "HTTP/1.1 404 Not Found"},
      {"/fifo", "HTTP/1.1 404 Not Found"},
      {"//dev/zero", "HTTP/1.1 404 Not Found"},
      {"/zero", "HTTP/1.1 404 Not Found"},
      {"/big.deb", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [status, body] = get(c.path);
    EXPECT_EQ(status, c.status);
    if (status.ends_with(" 200 OK")) {
      EXPECT_EQ(body, "the package");
    }
  }
  // A server that opened the FIFO waits for a writer: this one lets it go, so that the test ends either way.
  const int writer = open((root / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) close(writer);
  expectServed();
}

// Clients that ask for a large file or a large fixed answer and read only its beginning cost the server a
// piece of it each, not copies of the whole.
TEST_F(BankServerTest, KeepsNoCopiesOfWhatItSends) {
  const talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "file.deb", std::string(8 << 20, 'f'));
  server.serveFolder(folder.path());
  server.limitRequestTime(std::chrono::hours(1));
  server.limitClientTime(std::chrono::hours(1));
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<Session>> readers;
  const long growth = talv::testing::PeakMemoryGrowthKiB([&] {
    for (const char* path : {"/file.deb", "/large.deb"}) {
      for (int i = 0; i < 8; ++i) {
        auto& reader = readers.emplace_back(std::make_unique<Session>(server.port()));
        ASSERT_TRUE(reader->send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
        char beginning[100];
        ASSERT_GT(SSL_read(reader->ssl.get(), beginning, sizeof beginning), 0);
      }
    }
  });
  EXPECT_LT(growth, talv::testing::kOrdinaryGrowthKiB);
}

// A client that keeps asking for new paths does not grow the count without end; paths counted already and
// paths with a fixed answer are counted all the same.
TEST_F(BankServerTest, CountsABoundedNumberOfPaths) {
  server.limitCountedPaths(3);
  ASSERT_TRUE(server.start());
  for (const char* path : {"/missing/1", "/missing/2", "/missing/3", "/missing/4", "/missing/1"}) {
    ASSERT_EQ(get(path).first, "HTTP/1.1 404 Not Found");
  }
  EXPECT_EQ(server.requestCount("/missing/1"), 2);
  EXPECT_EQ(server.requestCount("/missing/3"), 1);
  EXPECT_EQ(server.requestCount("/missing/4"), 0);
  expectServed();
  EXPECT_EQ(server.requestCount(kPath), 1);
}

// Clients that connect and say nothing, or finish the handshake and send no request, are cut at the request
// bound even though the bound for a whole exchange is far away: with both places taken by them, a good client
// is served soon after. The bound leaves a loaded machine room for the handshakes it also covers.
TEST_F(BankServerTest, CutsIdleClientsAtTheRequestBound) {
  server.limitClientTime(std::chrono::hours(1));
  server.limitRequestTime(std::chrono::seconds(2));
  server.limitClients(2);
  ASSERT_TRUE(server.start());
  const int silent = connectTo(server.port());
  Session quiet(server.port());
  ASSERT_TRUE(quiet.ssl);
  expectServed();
  EXPECT_TRUE(endedByServer(silent)) << "the silent client was not cut";
  EXPECT_TRUE(endedByServer(quiet.fd)) << "the client without a request was not cut";
  close(silent);
}

constexpr const char* kFewDescriptors = "TALV_BANKSERVER_TEST_FEW_DESCRIPTORS";

// The descriptors open in this process (one of them the folder's own while it is read).
std::vector<int> openDescriptors() {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.push_back(std::stoi(entry.path().filename().string()));
  }
  return open;
}

// When no descriptor is left for a new client, the server waits for a client to end (or rests a while)
// instead of trying again at once: the process spends next to no processor time meanwhile, and the client
// is served once descriptors come free. The case runs in a fresh process of this program, whose descriptors
// it may limit.
TEST_F(BankServerTest, WaitsWhenDescriptorsRunOut) {
  const pid_t child = fork();
  if (child == 0) {
    setenv(kFewDescriptors, "1", 1);
    execl("/proc/self/exe", "few-descriptors", "--gtest_filter=BankServerTest.HELPER_RunsOutOfDescriptors",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Run by the test above in a fresh process (ctest does not list HELPER_ cases); skipped otherwise.
TEST_F(BankServerTest, HELPER_RunsOutOfDescriptors) {
  if (std::getenv(kFewDescriptors) == nullptr) GTEST_SKIP() << "runs in the fresh process of another test";
  server.limitClientTime(std::chrono::hours(1));
  server.limitRequestTime(std::chrono::hours(1));
  ASSERT_TRUE(server.start());
  // A first client, taken in while descriptors are plenty: its and the server's end of it.
  const size_t baseline = openDescriptors().size();
  const int first = connectTo(server.port());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(talv::testing::waitUntil([&] { return openDescriptors().size() == baseline + 2; }));
  // Then room for exactly one more descriptor, which a second client takes: the server has none left for it.
  // Every other free number below the limit is taken.
  rlimit usual{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &usual), 0);
  const std::vector<int> open = openDescriptors();
  const rlimit few{static_cast<rlim_t>(*std::max_element(open.begin(), open.end()) + 2), usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  const bool roomForOne = !filler.empty();
  if (roomForOne) {
    close(filler.back());
    filler.pop_back();
  }
  const int second = connectAndSayHello(server.port());
  // Nothing is asserted while descriptors are short, and no client's thread starts or ends: the sanitizers
  // need descriptors to report a failure or to look at a thread's type.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  pollfd answered{second, POLLIN, 0};
  const int answeredWithout = poll(&answered, 1, 1000);
  getrusage(RUSAGE_SELF, &after);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);

  ASSERT_TRUE(roomForOne);
  ASSERT_GE(second, 0);
  EXPECT_EQ(answeredWithout, 0) << "the second client was served without a descriptor for it";
  auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  const long long spent =
      micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
  EXPECT_LT(spent, 50000) << "microseconds of processor time in a second of waiting";
  close(first);
  EXPECT_EQ(poll(&answered, 1, 5000), 1) << "the second client was not served once descriptors came free";
  close(second);
  expectServed();
}

}  // namespace
}  // namespace talv::sim
