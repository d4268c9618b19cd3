// The device-event ring: arrivals and removals recorded whether or not anybody waits, the newest 128 kept,
// cancellations that release exactly one waiter.
#include <future>
#include <thread>

#include "slot/skf/skf_device_names.h"
#include "slot/skf/skf_events.h"
#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::skf_testing {
namespace {

using namespace qe::skf;

// The outcome of one blocking SKF_WaitForDevEvent call, held by value so that a waiter on another
// thread can hand it back through a future. Tests feed the ring by plugging tokens or by calling
// SkfSlotCallback directly, then drain it with Wait; event 1 is an arrival and 2 a removal. The
// ring's counters are shared with the library and are read only under SkfEventMutex.
struct Event {
  ULONG rc = 0;
  std::string name;
  ULONG event = 0;
};

Event Wait() {
  Event e;
  // Fifteen characters and the terminator; zeroed so that e.name is empty if the call writes no
  // name.
  char name[16] = {};
  ULONG len = sizeof name;
  e.rc = SKF_WaitForDevEvent(name, &len, &e.event);
  e.name = name;
  return e;
}

// Yields until n callers wait in the ring (their arrival is an event of the ring itself, not a time).
void AwaitWaiters(u32 n) {
  for (;;) {
    {
      // The lock is dropped before each yield, or the callers being counted could not change the
      // count.
      std::lock_guard lock(SkfEventMutex());
      if (g_blkSkfEventInfo.waiters == n) return;
    }
    std::this_thread::yield();
  }
}

class SkfEventsTest : public SkfStackTest {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    StartSkf(0);
  }
};

TEST_F(SkfEventsTest, SizeQueryAndShortBuffers) {
  ULONG len = 3, event = 9;
  // A null name makes this a size query: it returns at once although no event is pending, and
  // ignores the 3 passed in.
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &len, &event), SAR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(event, 0u);
  char name[16];
  len = 15;
  EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &event), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(SKF_WaitForDevEvent(name, nullptr, &event), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(name, &len, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SkfEventsTest, APlugWhileNobodyWaitsIsReportedByTheNextWait) {
  PlugReadyToken();
  // Listing the token first ensures that it arrived before anybody waited.
  ASSERT_EQ(WaitListed(1).size(), 1u);
  Event e = Wait();
  EXPECT_EQ(e.rc, SAR_OK);
  EXPECT_EQ(e.name, "QETOKEN00000001");
  EXPECT_EQ(e.event, 1u);
  host_.Pull(host_.Devices().front().session);
  e = Wait();
  EXPECT_EQ(e.rc, SAR_OK);
  EXPECT_EQ(e.name, "QETOKEN00000001");
  EXPECT_EQ(e.event, 2u);
}

TEST_F(SkfEventsTest, TheRingKeepsTheNewest128Events) {
  // With 130 events in 128 places, numbers 1 and 2 are overwritten and reading starts at 3. Odd
  // numbers are removals, even ones arrivals.
  for (u32 i = 1; i <= 130; ++i) SkfSlotCallback(i, 1 + i % 2);
  // Had this been recorded, it would have pushed out event 3 and the loop would fail at once.
  SkfSlotCallback(7, 4);  // token-reported event bits leave the ring alone
  for (u32 i = 3; i <= 130; ++i) {
    const Event e = Wait();
    ASSERT_EQ(e.rc, SAR_OK);
    EXPECT_EQ(e.name, SkfDevName(i, DigitCase::Lower)) << i;
    if (i == 26) {
      EXPECT_EQ(e.name, "QETOKEN0000001a") << "events name devices in lower case";
    }
    EXPECT_EQ(e.event, 1 + i % 2) << i;
  }
  std::lock_guard lock(SkfEventMutex());
  // Reading an event clears its record, so a drained ring holds only zeros.
  for (const BlkSkfEventTag &record : g_blkSkfEventInfo.events) EXPECT_EQ(record.event, 0u);
}

TEST_F(SkfEventsTest, ACancellationWithoutWaitersIsNotKept) {
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  SkfSlotCallback(5, 1);
  // Had the cancellation been kept, this wait would end with SAR_NOT_EVENTERR instead of the
  // event.
  const Event e = Wait();
  EXPECT_EQ(e.rc, SAR_OK);
  EXPECT_EQ(e.name, "QETOKEN00000005");
}

TEST_F(SkfEventsTest, OneCancellationEndsExactlyOneOfTwoWaiters) {
  // A deferred launch would not run until get(), and AwaitWaiters(2) would spin forever.
  auto first = std::async(std::launch::async, Wait);
  auto second = std::async(std::launch::async, Wait);
  AwaitWaiters(2);
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  // The cancelled waiter must be gone before the event is sent, leaving one waiter to receive it.
  AwaitWaiters(1);
  SkfSlotCallback(3, 2);
  const Event a = first.get(), b = second.get();
  // Either thread may be the cancelled one, so the two comparisons are added and must give 1.
  EXPECT_EQ((a.rc == SAR_NOT_EVENTERR) + (b.rc == SAR_NOT_EVENTERR), 1);
  const Event &woken = a.rc == SAR_OK ? a : b;
  EXPECT_EQ(woken.rc, SAR_OK);
  EXPECT_EQ(woken.name, "QETOKEN00000003");
  EXPECT_EQ(woken.event, 2u);
  std::lock_guard lock(SkfEventMutex());
  EXPECT_EQ(g_blkSkfEventInfo.waiters, 0u);
  EXPECT_EQ(g_blkSkfEventInfo.cancels, 0u);
}

}  // namespace
}  // namespace talv::skf_testing
