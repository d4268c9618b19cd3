// The idle-sleep activity against a private D-Bus daemon (the system bus of the test) with a stand-in
// logind that hands out the write end of a pipe per inhibitor, as logind hands out a FIFO's: the library
// holds the inhibitor while a copy of that end is open in this process.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/idle_sleep.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "tests/support/private_bus.h"

namespace {

namespace fs = std::filesystem;

// Owns org.freedesktop.login1 on the bus and answers Inhibit with the write end of a fresh pipe.
class StandInLogind {
 public:
  struct Request {
    std::string what, who, why, mode;
    int readEnd;
  };

  explicit StandInLogind(const std::string &address) {
    DBusError error;
    dbus_error_init(&error);
    conn_ = dbus_connection_open_private(address.c_str(), &error);
    if (conn_ != nullptr) dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    named_ = conn_ != nullptr && dbus_bus_register(conn_, &error) &&
             dbus_bus_request_name(conn_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
                 DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    dbus_error_free(&error);
    if (named_) server_ = std::thread([this] { Serve(); });
  }
  ~StandInLogind() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (const Request &r : requests_) close(r.readEnd);
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  bool named() const { return named_; }
  // The requests answered so far, once `count` of them are (or after a bound of two seconds): a request is
  // recorded only when the stand-in has let go of its own copies of the descriptor it handed out.
  std::vector<Request> requests(size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    answered_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      dbus_connection_read_write(conn_, 10);
      while (DBusMessage *m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) Answer(m);
        dbus_message_unref(m);
      }
    }
  }
  void Answer(DBusMessage *call) {
    const char *what = "", *who = "", *why = "", *mode = "";
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                          DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    DBusMessage *reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);
    dbus_connection_send(conn_, reply, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(reply);
    close(ends[1]);  // the inhibitor now lives in the caller's copy alone
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({what, who, why, mode, ends[0]});
    answered_.notify_all();
  }

  DBusConnection *conn_ = nullptr;
  bool named_ = false;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Request> requests_;
};

// Descriptors of this process, besides readEnd, on the same pipe as readEnd: the library's copy of the
// inhibitor while it holds it. (The bus daemon lets its own passing copy go on its own time.)
int CopiesHeldHere(int readEnd) {
  const std::string pipe = fs::read_symlink("/proc/self/fd/" + std::to_string(readEnd)).string();
  int copies = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == pipe && entry.path().filename() != std::to_string(readEnd)) ++copies;
  }
  return copies;
}

class IdleSleepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  talv::testing::PrivateBus bus_;
};

TEST_F(IdleSleepTest, LogindInhibitsIdleSleepFromBeginToEnd) {
  StandInLogind logind(bus_.address());
  ASSERT_TRUE(logind.named());
  const qe::IdleSleepActivityCounts before = qe::CountIdleSleepActivities();
  void *token = BeginActivityIdleSystemSleepDisabled();
  ASSERT_NE(token, nullptr);
  const auto requests = logind.requests();
  qe::AwaitIdleInhibitorRequest();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].what, "idle");
  EXPECT_EQ(requests[0].mode, "block");
  EXPECT_EQ(requests[0].who, "libtalvHelper");
  EXPECT_EQ(requests[0].why, "Good Reason");
  EXPECT_EQ(qe::CountIdleSleepActivities().inhibited, before.inhibited + 1);
  EXPECT_EQ(CopiesHeldHere(requests[0].readEnd), 1) << "held while the activity lasts";
  EndActivity(token);
  EXPECT_EQ(CopiesHeldHere(requests[0].readEnd), 0) << "let go at its end";
}

TEST_F(IdleSleepTest, TheRuntimeHoldsTheInhibitorWhileStarted) {
  StandInLogind logind(bus_.address());
  ASSERT_TRUE(logind.named());
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  const auto requests = logind.requests();
  qe::AwaitIdleInhibitorRequest();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(CopiesHeldHere(requests[0].readEnd), 1);
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_EQ(CopiesHeldHere(requests[0].readEnd), 0);
}

TEST_F(IdleSleepTest, WithoutLogindTheActivityIsATokenAlone) {
  // A bus without logind, and no bus at all: the activity begins and ends as before, holding nothing.
  const std::string noBus = "unix:path=/nonexistent/talv-no-bus";
  for (const std::string &address : {bus_.address(), noBus}) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const qe::IdleSleepActivityCounts before = qe::CountIdleSleepActivities();
    void *token = BeginActivityIdleSystemSleepDisabled();
    ASSERT_NE(token, nullptr) << address;
    qe::AwaitIdleInhibitorRequest();
    EXPECT_EQ(qe::CountIdleSleepActivities().inhibited, before.inhibited) << address;
    EndActivity(token);
    EXPECT_EQ(qe::CountIdleSleepActivities().ended, before.ended + 1) << address;
  }
}

// An inhibitor that arrives after the activity ended is let go at once; a new activity asks again.
TEST_F(IdleSleepTest, AnInhibitorArrivingAfterTheEndIsLetGo) {
  StandInLogind logind(bus_.address());
  ASSERT_TRUE(logind.named());
  EndActivity(BeginActivityIdleSystemSleepDisabled());
  const auto first = logind.requests();
  qe::AwaitIdleInhibitorRequest();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(CopiesHeldHere(first[0].readEnd), 0);
  void *token = BeginActivityIdleSystemSleepDisabled();
  const auto second = logind.requests(2);
  qe::AwaitIdleInhibitorRequest();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(CopiesHeldHere(second[1].readEnd), 1);
  EndActivity(token);
  EXPECT_EQ(CopiesHeldHere(second[1].readEnd), 0);
}

// The runtime starts and stops while the request for the inhibitor still waits on the dead bus (the test's
// time limit is the bound: start-up used to wait there for ever).
TEST(IdleSleepDeadBusTest, StartAndStopDoNotWaitForTheBus) {
  for (bool queueFull : {false, true}) {
    SCOPED_TRACE(queueFull ? "listen queue full" : "never answers");
    talv::testing::DeadBus bus(queueFull);
    ASSERT_FALSE(bus.address().empty());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    const qe::IdleSleepActivityCounts before = qe::CountIdleSleepActivities();
    ASSERT_EQ(QeCommonLibInit(), QE_OK);
    EXPECT_EQ(QeCommonLibRelease(), QE_OK);
    ASSERT_EQ(QeCommonLibInit(), QE_OK);
    EXPECT_EQ(QeCommonLibRelease(), QE_OK);
    const qe::IdleSleepActivityCounts after = qe::CountIdleSleepActivities();
    EXPECT_EQ(after.begun, before.begun + 2);
    EXPECT_EQ(after.ended, before.ended + 2);
    bus.Close();
    qe::AwaitIdleInhibitorRequest();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(qe::CountIdleSleepActivities().inhibited, before.inhibited);
  }
}

}  // namespace
