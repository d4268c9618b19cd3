#include "platform/msgport/message_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/msgport/message_port_server.h"

namespace talv::msgport {
namespace {

using namespace std::chrono_literals;

// Lets the slow message of the scripted handler answer only after the client has given up on it, so its
// time-out never races the answer.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Replies per message id: 1 echoes with a per-connection counter, 2 closes, 3 answers empty, 4 answers only
// once the gate opens, 5 answers more than the client accepts.
class ScriptedHandler : public ConnectionHandler {
 public:
  explicit ScriptedHandler(Gate &slow) : slow_(slow) {}
  std::optional<Bytes> handle(int32_t id, const Bytes &payload) override {
    switch (id) {
      case 1: {
        Bytes reply = payload;
        reply.push_back(static_cast<uint8_t>(++count_));
        return reply;
      }
      case 2: return std::nullopt;
      case 3: return Bytes();
      case 4: slow_.wait(); return Bytes{1};
      case 5: return Bytes(100, 7);
      default: return Bytes{static_cast<uint8_t>(id >> 24)};
    }
  }

 private:
  Gate &slow_;
  int count_ = 0;
};

// Stands for what a serving thread keeps until it exits (a library's per-thread state, freed by its thread-exit
// handler): the destructor runs at the thread's exit and holds it there until the test has seen stop() return,
// or for a second at most. A stop() that returns before its threads have ended returns before that destructor
// has run.
struct ThreadExit {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopReturned = false;
  bool threadEnded = false;
} threadExit;

struct KeptUntilThreadExit {
  ~KeptUntilThreadExit() {
    std::unique_lock lock(threadExit.mutex);
    threadExit.changed.wait_for(lock, 1s, [] { return threadExit.stopReturned; });
    threadExit.threadEnded = true;
  }
};

class ThreadStateHandler : public ConnectionHandler {
 public:
  std::optional<Bytes> handle(int32_t, const Bytes &payload) override {
    thread_local KeptUntilThreadExit kept;
    (void)kept;
    return payload;
  }
};

class MessagePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/msgport-test-XXXXXX";
    folder_ = mkdtemp(tmpl);
    server_ = std::make_unique<PortServer>(folder_, "PORT", [this] { return std::make_unique<ScriptedHandler>(slow_); });
    ASSERT_TRUE(server_->start());
    settings_.folder = folder_;
    // Bounds, not waits: every answer comes at once, except the slow message's, which never comes in time.
    settings_.sendTimeout = 5000ms;
    settings_.receiveTimeout = 5000ms;
    settings_.maxReply = 64;
  }
  void TearDown() override {
    slow_.open();
    server_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::string folder_;
  Gate slow_;
  std::unique_ptr<PortServer> server_;
  PortSettings settings_;
};

TEST_F(MessagePortTest, ExchangesOnOneConnectionShareItsState) {
  PortConnection connection(settings_, "PORT");
  ASSERT_TRUE(connection.connected());
  EXPECT_EQ((Bytes{9, 1}), connection.request(1, Bytes{9}));
  EXPECT_EQ((Bytes{9, 2}), connection.request(1, Bytes{9}));
  EXPECT_EQ((Bytes{1}), request(settings_, "PORT", 1, Bytes())) << "a new connection starts afresh";
  EXPECT_EQ((Bytes{0x95}), request(settings_, "PORT", static_cast<int32_t>(0x95574401u), Bytes()))
      << "the id travels as 32 bits";
}

TEST_F(MessagePortTest, FailuresHaveTheirReasons) {
  struct Case { int32_t id; PortError error; } cases[] = {
      {2, PortError::NoReply}, {3, PortError::NoReply}, {4, PortError::Timeout}, {5, PortError::ReplyTooLong}};
  // The socket's wait counts kernel time, so the time-out is real; the slow answer waits for the gate, which
  // opens only after the client gave up, so a short bound cannot race it.
  PortSettings quick = settings_;
  quick.receiveTimeout = 50ms;
  for (auto &c : cases) {
    PortError error = PortError::None;
    EXPECT_FALSE(request(c.id == 4 ? quick : settings_, "PORT", c.id, Bytes{1}, &error)) << c.id;
    EXPECT_EQ(c.error, error) << c.id;
  }
  slow_.open();
  PortConnection connection(settings_, "PORT");
  EXPECT_FALSE(connection.request(2, Bytes()));
  EXPECT_FALSE(connection.connected()) << "a failed exchange closes the connection";
  EXPECT_FALSE(connection.request(1, Bytes()));
}

TEST_F(MessagePortTest, MissingPortsAndBadNames) {
  for (const char *name : {"OTHER", "", "a/b", ".."}) {
    PortError error = PortError::None;
    EXPECT_FALSE(request(settings_, name, 1, Bytes(), &error)) << name;
    EXPECT_EQ(PortError::NoPort, error) << name;
  }
  EXPECT_EQ("", portPath(folder_, std::string(200, 'x')));
  server_->stop();
  PortError error = PortError::None;
  EXPECT_FALSE(request(settings_, "PORT", 1, Bytes(), &error)) << "after the server stopped";
  EXPECT_EQ(PortError::NoPort, error);
}

TEST_F(MessagePortTest, FolderOthersMayWriteIsRefused) {
  ASSERT_EQ(0, chmod(folder_.c_str(), 0777));
  PortError error = PortError::None;
  EXPECT_FALSE(request(settings_, "PORT", 1, Bytes(), &error));
  EXPECT_EQ(PortError::UnsafeFolder, error);
  PortServer other(folder_, "SECOND", [this] { return std::make_unique<ScriptedHandler>(slow_); });
  EXPECT_FALSE(other.start());
  ASSERT_EQ(0, chmod(folder_.c_str(), 0700));
}

TEST_F(MessagePortTest, ManyClientsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (request(settings_, "PORT", 1, Bytes{1})) ++answered;
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(160, answered.load());
}

TEST_F(MessagePortTest, StopReturnsOnceEveryServingThreadHasEnded) {
  PortServer server(folder_, "KEEPER", [] { return std::make_unique<ThreadStateHandler>(); });
  ASSERT_TRUE(server.start());
  PortConnection connection(settings_, "KEEPER");
  ASSERT_EQ((Bytes{5}), connection.request(1, Bytes{5}));
  server.stop();
  std::unique_lock lock(threadExit.mutex);
  EXPECT_TRUE(threadExit.threadEnded) << "stop() returned while a serving thread was still running";
  threadExit.stopReturned = true;
  threadExit.changed.notify_all();
  lock.unlock();
  EXPECT_FALSE(connection.request(1, Bytes{5})) << "stop() closed the connection";
}

}  // namespace
}  // namespace talv::msgport
