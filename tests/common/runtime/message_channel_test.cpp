#include "common/runtime/message_channel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "common/runtime/comm_session_record.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/shared_memory.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/common/runtime/ipc_fork.h"

namespace {

// The session map: Update replaces a record only under its handle and only for the same channel name;
// Delete drops the map's reference, and a caller still holding the record keeps it alive.
TEST(CommSessionRecordTest, UpdateKeepsToTheChannelNameAndDeleteDropsOnlyTheMapsReference) {
  struct Record {
    std::string name;
    int generation;
  };
  qe::channel::CCommShmSessionRecord<Record> sessions;
  int handles[2];
  void *h1 = &handles[0], *h2 = &handles[1];
  auto first = std::make_shared<Record>(Record{"chan", 1});
  ASSERT_TRUE(sessions.Insert(h1, first));
  EXPECT_TRUE(sessions.Insert(h1, first));  // the same record again: left as it is
  EXPECT_FALSE(sessions.Insert(h1, std::make_shared<Record>(Record{"chan", 9})));

  EXPECT_FALSE(sessions.Update(h1, std::make_shared<Record>(Record{"other", 2})));
  EXPECT_FALSE(sessions.Update(h2, std::make_shared<Record>(Record{"chan", 2})));
  EXPECT_FALSE(sessions.Update(h1, nullptr));
  EXPECT_EQ(sessions.Find(h1)->generation, 1);
  auto second = std::make_shared<Record>(Record{"chan", 2});
  EXPECT_TRUE(sessions.Update(h1, second));
  void *found = nullptr;
  EXPECT_EQ(sessions.Find("chan", &found), second);
  EXPECT_EQ(found, h1);
  EXPECT_EQ(sessions.Find(h2), nullptr);

  EXPECT_FALSE(sessions.Delete(h2));
  std::weak_ptr<Record> watch = second;
  second.reset();
  auto held = sessions.Find(h1);
  EXPECT_TRUE(sessions.Delete(h1));
  EXPECT_EQ(sessions.Find(h1), nullptr);
  EXPECT_FALSE(watch.expired());  // a call still using it keeps it
  held.reset();
  EXPECT_TRUE(watch.expired());
}

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
using qe::testing::UniqueName;

constexpr u32 kCapacity = 64;
constexpr u32 kConnectMs = 5000;

BlkCommInitParamTag Param(const std::string &name) {
  BlkCommInitParamTag param = {};
  std::snprintf(param.shm.name, sizeof param.shm.name, "%s", name.c_str());
  param.shm.capacity = kCapacity;
  return param;
}

// A server in a forked process. Before serving it waits for one byte from the parent: 'n' makes it send
// the notifications 7 ("seven"), 9 ("nine") and 11 (too large for the area), each followed by one more
// byte from the parent; anything else starts serving at once. It answers each request with its text in upper case, refuses requests longer than
// listenRoom, and stops after the request "quit".
int Serve(const std::string &name, u32 listenRoom, ParentLink &parent) {
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr;
  if (QeCommConnectAsServer(&param, &h) != QE_OK) return 1;
  parent.Send('s');
  if (parent.Receive() == 'n') {
    const std::string big(kCapacity + 1, 'b');
    BlkCommNotifyDataTag notes[] = {{7, "seven", 6}, {9, "nine", 5}, {11, big.data(), static_cast<u32>(big.size())}};
    for (const auto &note : notes) {
      if (QeCommNotify(h, &note) != QE_OK) return 2;
      parent.Receive();  // the parent has taken it
    }
  }
  for (;;) {
    char buf[kCapacity + 1] = {};
    u32 len = listenRoom;
    u32 rc = QeCommListen(h, buf, &len);
    if (rc == QE_ERR_TIMEOUT || rc == QE_ERR_BUFFER_TOO_SMALL) continue;
    if (rc != QE_OK) return 3;
    std::string text(buf, len);
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    BlkCommNotifyDataTag answer = {0, text.data(), static_cast<u32>(text.size())};
    if (QeCommNotify(h, &answer) != QE_OK) return 4;
    if (text == "QUIT") break;
  }
  return QeCommDisconnect(h) == QE_OK ? 0 : 5;
}

class MessageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QeCommonLibInit(), QE_OK); }
  void TearDown() override { QeCommonLibRelease(); }

  void Quit(void *h, ForkedChild &server) {
    char out[8] = {};
    EXPECT_EQ(QeCommCommit(h, "quit", 4, out, sizeof out), QE_OK);
    EXPECT_STREQ(out, "QUIT");
    EXPECT_EQ(server.Wait(), 0);
  }
};

TEST_F(MessageChannelTest, RequestsAreAnsweredByAServerInAnotherProcess) {
  const std::string name = UniqueName("chan.request");
  ForkedChild server([&](ParentLink &parent) { return Serve(name, kCapacity, parent); });
  ASSERT_EQ(server.Receive(), 's');
  server.Send('-');
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr, *again = nullptr;
  ASSERT_EQ(QeCommConnect(&param, kConnectMs, &h), QE_OK);
  ASSERT_EQ(QeCommConnect(&param, kConnectMs, &again), QE_OK);
  EXPECT_EQ(again, h) << "a second connect of this process shares the session";

  u32 alive = 0;
  EXPECT_EQ(QeCommIsConnected(h, &alive), QE_OK);
  EXPECT_EQ(alive, 1u);
  EXPECT_EQ(QeCommPing(&param), QE_OK);

  char out[kCapacity] = {};
  EXPECT_EQ(QeCommCommit(h, "hello", 5, out, sizeof out), QE_OK);
  EXPECT_STREQ(out, "HELLO");
  EXPECT_EQ(QeCommCommit(h, "hello", 5, out, 3), QE_ERR_BUFFER_TOO_SMALL);

  const std::string tooLong(kCapacity + 1, 'x');
  EXPECT_EQ(QeCommCommit(h, tooLong.data(), static_cast<u32>(tooLong.size()), out, sizeof out), QE_ERR_DATA_LENGTH);
  EXPECT_EQ(QeCommCommit(h, nullptr, 0, out, sizeof out), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeCommCommit(h, nullptr, 4, out, sizeof out), QE_ERR_INVALID_PARAM);

  EXPECT_EQ(QeCommDisconnect(again), QE_OK);
  EXPECT_EQ(QeCommIsConnected(h, &alive), QE_OK) << "one connect still holds the session";
  Quit(h, server);
  EXPECT_EQ(QeCommDisconnect(h), QE_OK);
  EXPECT_EQ(QeCommIsConnected(h, &alive), QE_ERR_NO_SESSION);
  EXPECT_EQ(QeCommDisconnect(h), QE_ERR_NO_SESSION);
}

// A request the server cannot take is refused with an answer, so the client does not wait for ever.
TEST_F(MessageChannelTest, RefusedRequestReachesTheClient) {
  const std::string name = UniqueName("chan.refuse");
  ForkedChild server([&](ParentLink &parent) { return Serve(name, 4, parent); });
  ASSERT_EQ(server.Receive(), 's');
  server.Send('-');
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr;
  ASSERT_EQ(QeCommConnect(&param, kConnectMs, &h), QE_OK);
  char out[kCapacity] = {};
  EXPECT_EQ(QeCommCommit(h, "too long", 8, out, sizeof out), QE_ERR_BUFFER_TOO_SMALL);
  Quit(h, server);
  EXPECT_EQ(QeCommDisconnect(h), QE_OK);
}

TEST_F(MessageChannelTest, WaitForSignalMatchesTheSignal) {
  const std::string name = UniqueName("chan.signal");
  ForkedChild server([&](ParentLink &parent) { return Serve(name, kCapacity, parent); });
  ASSERT_EQ(server.Receive(), 's');
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr;
  ASSERT_EQ(QeCommConnect(&param, kConnectMs, &h), QE_OK);
  server.Send('n');  // 7 comes first and is passed over
  char out[16] = {};
  server.Send('.');  // 9 may follow at once
  EXPECT_EQ(QeCommWaitForSignal(h, 9, kConnectMs, out, sizeof out), QE_OK);
  EXPECT_STREQ(out, "nine");
  server.Send('.');  // 11 carries data too large for the area: it comes without payload
  EXPECT_EQ(QeCommWaitForSignal(h, 11, kConnectMs, out, 0), QE_OK);
  server.Send('.');  // now serving
  Quit(h, server);
  EXPECT_EQ(QeCommDisconnect(h), QE_OK);
}

TEST_F(MessageChannelTest, ConnectFailsWithoutAServer) {
  qe::testing::FakeClock clock;
  qe::ScopedClock installed(clock);
  const std::string name = UniqueName("chan.none");
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr;
  EXPECT_EQ(QeCommConnect(&param, 0, &h), QE_ERR_IPC_MISSING) << "no area to join";

  // An area without a heart-beat: the connect waits for its time-out.
  BlkShmTag *area = nullptr;
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 256 + kCapacity, &area), QE_OK);
  EXPECT_EQ(QeCommConnect(&param, 20, &h), QE_ERR_TIMEOUT);
  EXPECT_EQ(QeCommPing(&param), QE_ERR_NO_SESSION);
  EXPECT_EQ(QeShareMemClose(area), QE_OK);

  BlkCommInitParamTag unnamed = Param("");
  EXPECT_EQ(QeCommConnect(&unnamed, 0, &h), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeCommConnectAsServer(&unnamed, &h), QE_ERR_INVALID_DATA);
}

// A live server that never takes the request: the client gives up after the request's overall bound.
// The fake clock runs the client in step with this process's heart-beat thread: every sleep of the test's own
// thread moves fake time on and then waits (in real time) until the heart-beat thread has slept once more, that
// is, has beaten since. However loaded the machine, the server therefore never looks silent to the client, and
// fake time never outruns the beats.
class BeatSteppedClock final : public qe::Clock {
 public:
  u64 TickMilliseconds() override { return fake_.TickMilliseconds(); }
  i64 UnixMicroseconds() override { return fake_.UnixMicroseconds(); }
  void Sleep(u32 ms) override {
    fake_.Advance(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != client_) {
      ++beats_;
      beat_.notify_all();
      lock.unlock();
      usleep(1000);
      return;
    }
    const u64 seen = beats_;
    // Bounded so that a test without another sleeping thread still ends.
    beat_.wait_for(lock, std::chrono::seconds(5), [&] { return beats_ != seen; });
  }
  bool AdvancesOnlyOnSleep() const override { return true; }

 private:
  qe::testing::FakeClock fake_;
  const std::thread::id client_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable beat_;
  u64 beats_ = 0;
};

TEST_F(MessageChannelTest, UnansweredRequestEndsAfterItsBound) {
  BeatSteppedClock clock;
  qe::ScopedClock installed(clock);
  const std::string name = UniqueName("chan.silent");
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr;
  ASSERT_EQ(QeCommConnectAsServer(&param, &h), QE_OK);
  const u64 start = clock.TickMilliseconds();
  char out[8];
  EXPECT_EQ(QeCommCommit(h, "ping", 4, out, sizeof out), QE_ERR_TIMEOUT);
  EXPECT_GE(clock.TickMilliseconds() - start, qe::channel::kRequestTimeoutMs);
  EXPECT_EQ(QeCommDisconnect(h), QE_OK);
}

// The area is writable by any process of this user; a header that points outside it is refused.
TEST_F(MessageChannelTest, HeaderPointingOutsideTheAreaIsRefused) {
  const std::string name = UniqueName("chan.header");
  BlkCommInitParamTag param = Param(name);
  void *server = nullptr;
  ASSERT_EQ(QeCommConnectAsServer(&param, &server), QE_OK);
  BlkShmTag *area = nullptr;
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 0, &area), QE_OK);
  struct Case {
    const char *what;
    u32 length;
    u32 offset;
  } cases[] = {
      {"past the end", kCapacity, 257},
      {"offset inside the header", 4, 8},
      {"wrapping length", 0xFFFFFFF0, 256},
  };
  for (const auto &c : cases) {
    BlkShmCommHeaderTag header = {};
    header.kind = 1;
    header.signal = 3;
    header.length = c.length;
    header.offset = c.offset;
    ASSERT_EQ(QeShareMemWrite(area, 0, &header, sizeof header), QE_OK);
    // Set the response event the way a notification would, then wait for signal 3.
    BlkCommNotifyDataTag poke = {3, nullptr, 0};
    ASSERT_EQ(QeCommNotify(server, &poke), QE_OK);
    ASSERT_EQ(QeShareMemWrite(area, 0, &header, sizeof header), QE_OK);
    char out[kCapacity];
    EXPECT_EQ(QeCommWaitForSignal(server, 3, kConnectMs, out, sizeof out), QE_ERR_INVALID_DATA) << c.what;
  }
  EXPECT_EQ(QeShareMemClose(area), QE_OK);
  EXPECT_EQ(QeCommDisconnect(server), QE_OK);
}

// A disconnect on one thread while another thread's request still waits for its answer: the request keeps
// the session's record alive and gets its answer; the handle is gone for every later call.
TEST_F(MessageChannelTest, DisconnectDuringARequestLeavesTheRequestItsSession) {
  const std::string name = UniqueName("chan.inuse");
  ForkedChild server([&](ParentLink &parent) {
    BlkCommInitParamTag param = Param(name);
    void *h = nullptr;
    if (QeCommConnectAsServer(&param, &h) != QE_OK) return 1;
    parent.Send('s');
    char buf[kCapacity] = {};
    u32 len = sizeof buf;
    u32 rc;
    while ((rc = QeCommListen(h, buf, &len)) == QE_ERR_TIMEOUT) len = sizeof buf;
    if (rc != QE_OK) return 2;
    parent.Send('r');
    parent.Receive();  // the client's session is disconnected now
    BlkCommNotifyDataTag answer = {0, "LATE", 4};
    if (QeCommNotify(h, &answer) != QE_OK) return 3;
    parent.Receive();  // the client has its answer
    return QeCommDisconnect(h) == QE_OK ? 0 : 4;
  });
  ASSERT_EQ(server.Receive(), 's');
  BlkCommInitParamTag param = Param(name);
  void *h = nullptr;
  ASSERT_EQ(QeCommConnect(&param, kConnectMs, &h), QE_OK);
  char out[kCapacity] = {};
  u32 requestResult = 0;
  std::thread client([&] { requestResult = QeCommCommit(h, "late", 4, out, sizeof out); });
  ASSERT_EQ(server.Receive(), 'r');
  EXPECT_EQ(QeCommDisconnect(h), QE_OK);
  server.Send('a');
  client.join();
  server.Send('d');
  EXPECT_EQ(requestResult, QE_OK);
  EXPECT_STREQ(out, "LATE");
  u32 alive = 0;
  EXPECT_EQ(QeCommIsConnected(h, &alive), QE_ERR_NO_SESSION);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
