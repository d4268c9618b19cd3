/*
 * Checks the named and private events: creating, opening, setting, waiting and closing, within one
 * process and between a parent and a forked child. An event is auto-reset, so a successful wait
 * uses up the set, and a wait of 0 ms just looks. The fork tests pass single bytes over a link to
 * fix the order of steps on both sides. A named event has a file in the per-user folder, and the
 * tests expect it to be gone once both handles are closed.
 */
#include "common/runtime/event.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <string>

#include "common/runtime/ipc_path.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/common/runtime/ipc_fork.h"

namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
using qe::testing::UniqueName;

constexpr u32 kForever = 0xFFFFFFFF;

// Named events live in the runtime's IPC registry, which a stopped runtime closes: each case runs on a started
// runtime, as the library's callers do, whatever cases of this program ran and stopped it before.
class Event : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QeCommonLibInit(), QE_OK); }
  void TearDown() override { QeCommonLibRelease(); }
};

TEST_F(Event, IsAutoResetAndSetsDoNotAddUp) {
  BlkEventTag *h = nullptr;
  u32 created = 0;
  const std::string name = UniqueName("evt.auto");
  ASSERT_EQ(QeEventCreateEx(name.c_str(), &created, &h), QE_OK);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(QeEventWait(h, 0), QE_ERR_NOT_NOW) << "created not set";
  EXPECT_EQ(QeEventSet(h), QE_OK);
  // The second set finds the event already set and adds nothing, so one wait succeeds and the next
  // does not.
  EXPECT_EQ(QeEventSet(h), QE_OK);
  EXPECT_EQ(QeEventWait(h, 0), QE_OK);
  EXPECT_EQ(QeEventWait(h, 0), QE_ERR_NOT_NOW);
  EXPECT_EQ(QeEventSet(h), QE_OK);
  // Reset takes back a set that nobody has waited for.
  EXPECT_EQ(QeEventReset(h), QE_OK);
  EXPECT_EQ(QeEventWait(h, 0), QE_ERR_NOT_NOW);
  EXPECT_EQ(QeEventClose(h), QE_OK);
}

TEST_F(Event, TimedWaitEndsAfterItsTime) {
  qe::testing::FakeClock clock;
  qe::ScopedClock installed(clock);
  BlkEventTag *h = nullptr;
  ASSERT_EQ(QeEventCreate(nullptr, &h), QE_OK);
  const u64 start = clock.TickMilliseconds();
  EXPECT_EQ(QeEventWait(h, 20), QE_ERR_TIMEOUT);
  // Polling 8 ms apart may overshoot the bound by up to one step, hence 20 to 28 ms on the fake
  // clock.
  EXPECT_GE(clock.TickMilliseconds() - start, 20u);
  EXPECT_LE(clock.TickMilliseconds() - start, 20u + 8u) << "polled 8 ms apart";
  EXPECT_EQ(QeEventSet(h), QE_OK);
  EXPECT_EQ(QeEventWait(h, 20), QE_OK);
  EXPECT_EQ(QeEventClose(h), QE_OK);
}

TEST_F(Event, PrivateEventWhenUnnamed) {
  BlkEventTag *h = nullptr;
  u32 created = 0;
  ASSERT_EQ(QeEventCreateEx(nullptr, &created, &h), QE_OK);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(QeEventSet(h), QE_OK);
  // The event is already set, so the endless wait returns at once.
  EXPECT_EQ(QeEventWait(h, kForever), QE_OK);
  EXPECT_EQ(QeEventClose(h), QE_OK);
}

TEST_F(Event, SetInOneProcessWakesAWaiterInAnother) {
  const std::string name = UniqueName("evt.cross");
  BlkEventTag *mine = nullptr;
  ASSERT_EQ(QeEventCreate(name.c_str(), &mine), QE_OK);
  ForkedChild child([&](ParentLink &parent) {
    BlkEventTag *theirs = nullptr;
    // Starts at 1, so that the 0 checked below must have been written by the call that joined the
    // existing event.
    u32 created = 1;
    if (QeEventCreateEx(name.c_str(), &created, &theirs) != QE_OK || created != 0) return 1;
    // Sent after the open succeeded, so the parent sets an event that the child has joined. The
    // different return codes tell the parent which step failed.
    parent.Send('r');
    if (QeEventWait(theirs, kForever) != QE_OK) return 2;  // blocks until the parent sets it
    if (QeEventSet(theirs) != QE_OK) return 3;            // and answers
    return QeEventClose(theirs) == QE_OK ? 0 : 4;
  });
  ASSERT_EQ(child.Receive(), 'r');
  EXPECT_EQ(QeEventSet(mine), QE_OK);
  // The child has to finish first. A wait made earlier could take back the parent's own set and
  // leave the child blocked.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(QeEventWait(mine, 0), QE_OK) << "the child's answer";
  EXPECT_EQ(QeEventClose(mine), QE_OK);
}

TEST_F(Event, SetOfADeadCreatorIsStale) {
  const std::string name = UniqueName("evt.stale");
  ForkedChild child([&](ParentLink &parent) {
    BlkEventTag *h = nullptr;
    if (QeEventCreate(name.c_str(), &h) != QE_OK) return 1;
    parent.Send('c');
    // Keeps the child alive with the event open until it is killed, so its handle is not closed in
    // the normal way.
    parent.Receive();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'c');
  child.Kill();

  BlkEventTag *h = nullptr;
  // Opening does not revive a set whose users are dead; creating does replace it, and reports it
  // as new.
  EXPECT_EQ(QeEventOpen(name.c_str(), &h), QE_ERR_CREATE_IPC) << "nobody uses the set any more";
  u32 created = 0;
  ASSERT_EQ(QeEventCreateEx(name.c_str(), &created, &h), QE_OK);
  EXPECT_EQ(created, 1u) << "the stale set is removed and made anew";
  EXPECT_EQ(QeEventClose(h), QE_OK);
}

TEST_F(Event, OpenJoinsALivingSetAndTheLastCloseRemovesIt) {
  const std::string name = UniqueName("evt.open");
  BlkEventTag *creator = nullptr, *opener = nullptr;
  ASSERT_EQ(QeEventCreate(name.c_str(), &creator), QE_OK);
  ASSERT_EQ(QeEventOpen(name.c_str(), &opener), QE_OK);
  // Set through one handle and waited for through the other, which shows that both reach the same
  // event.
  EXPECT_EQ(QeEventSet(opener), QE_OK);
  EXPECT_EQ(QeEventWait(creator, 0), QE_OK);
  char path[qe::ipc::kPathBufferSize];
  ASSERT_TRUE(qe::ipc::FileName2Path(name.c_str(), QE_IPC_TYPE_EVENT, path, sizeof path));
  EXPECT_EQ(access(path, F_OK), 0) << "the event lives in the per-user folder";
  EXPECT_EQ(QeEventClose(opener), QE_OK);
  EXPECT_EQ(QeEventClose(creator), QE_OK);
  // The file has to go with the last handle, or a later create would find a leftover.
  EXPECT_NE(access(path, F_OK), 0);
}

// Every user can take System V keys, and every user can read which are in use: a set that another user
// made under the key the event's name hashes to neither stops the event nor is joined as the event.
TEST_F(Event, SemaphoreSetUnderTheNamesKeyDoesNotStopTheEvent) {
  const std::string name = UniqueName("evt.foreign");
  // IPC_EXCL makes sure that the test made this set itself. Mode 0666 leaves it open to other
  // users, so missing permissions are not what keeps the event away from it.
  int id = semget(static_cast<key_t>(UnixName2Key(2, name.c_str())), 2, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0);
  BlkEventTag *h = nullptr, *opened = nullptr;
  EXPECT_EQ(QeEventOpen(name.c_str(), &h), QE_ERR_CREATE_IPC) << "the foreign set is not the event";
  u32 created = 0;
  ASSERT_EQ(QeEventCreateEx(name.c_str(), &created, &h), QE_OK);
  EXPECT_EQ(created, 1u);
  // With the foreign set still present, a second handle must find the real event and not that set.
  ASSERT_EQ(QeEventOpen(name.c_str(), &opened), QE_OK);
  EXPECT_EQ(QeEventSet(opened), QE_OK);
  EXPECT_EQ(QeEventWait(h, 0), QE_OK);
  EXPECT_EQ(QeEventClose(opened), QE_OK);
  EXPECT_EQ(QeEventClose(h), QE_OK);
  // System V sets outlive the process, so this one is removed by hand.
  semctl(id, 0, IPC_RMID);
}

TEST_F(Event, ArgumentAndHandleErrors) {
  BlkEventTag *h = nullptr;
  u32 created = 0;
  // Stands in for an object with a wrong tag. It is just four words long, so the calls must refuse
  // it by the tag before they use anything behind it.
  u32 notAnEvent[4] = {0x11111111};
  auto *bad = reinterpret_cast<BlkEventTag *>(notAnEvent);
  // The calls run while the table is being built, in the order of its rows; the loop afterwards
  // compares the stored results.
  struct Case {
    const char *what;
    u32 rc;
    u32 expected;
  } cases[] = {
      {"create without out", QeEventCreate("x", nullptr), QE_ERR_INVALID_PARAM},
      {"createEx without created", QeEventCreateEx("x", nullptr, &h), QE_ERR_INVALID_PARAM},
      {"create2 with security", QeEventCreate2(3, "x", &created, &h), QE_ERR_NOT_SUPPORTED},
      {"open without name", QeEventOpen("", &h), QE_ERR_NOT_FOUND},
      {"open of a missing name", QeEventOpen(UniqueName("evt.none").c_str(), &h), QE_ERR_CREATE_IPC},
      {"wait NULL", QeEventWait(nullptr, 0), QE_ERR_INVALID_PARAM},
      {"set wrong tag", QeEventSet(bad), QE_ERR_BAD_HANDLE},
      {"reset wrong tag", QeEventReset(bad), QE_ERR_BAD_HANDLE},
      {"close wrong tag", QeEventClose(bad), QE_ERR_BAD_HANDLE},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

}  // namespace
