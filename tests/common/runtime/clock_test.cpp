/*
 * Checks the tick count, sleep and bounded wait, on the system clock and on a fake one. A
 * ScopedClock puts the fake in place for its scope, after which the system clock serves again. On
 * the fake, waiting moves the time forward in steps instead of blocking, so elapsed times can be
 * compared exactly.
 */
#include "common/runtime/clock.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/runtime/qe_os.h"
#include "tests/common/runtime/fake_clock.h"

namespace {

using qe::testing::FakeClock;

TEST(Clock, SystemTickCountIsMillisecondsSinceBoot) {
  double uptimeSeconds = 0;
  std::ifstream("/proc/uptime") >> uptimeSeconds;
  ASSERT_GT(uptimeSeconds, 0);
  u64 tick = QeOsGetTickCount64();
  // /proc/uptime counts from boot including suspend, as CLOCK_BOOTTIME does.
  EXPECT_NEAR(static_cast<double>(tick), uptimeSeconds * 1000.0, 2000.0);
  EXPECT_GE(GetTickCount64(), tick);
}

TEST(Clock, InstalledClockServesTicksAndSleep) {
  // Just above 2^32, so the 64-bit count and its low 32 bits, here 5, differ.
  FakeClock fake(0x1'0000'0005ull);
  {
    qe::ScopedClock installed(fake);
    EXPECT_EQ(QeOsGetTickCount64(), 0x1'0000'0005ull);
    EXPECT_EQ(QeOsGetTickCount(), 5u);  // the 32-bit form wraps
    Sleep(250);
    EXPECT_EQ(GetTickCount64(), 0x1'0000'0005ull + 250);
    EXPECT_EQ(fake.Sleeps(), 1u);
  }
  EXPECT_NE(QeOsGetTickCount64(), 0x1'0000'0005ull + 250);  // the system clock is back
}

TEST(Clock, WaitWithTimeoutOnAFakeClockNeverBlocks) {
  struct Case {
    const char *name;
    u32 timeoutMs;
    int readyAfterPolls;  // -1: never
    bool expectReady;
    u64 expectElapsedMs;
  };
  // Polls are 10 ms apart on the fake clock: three misses make 30. The bound of 95 must end at 95
  // and not 100, so the last step is cut short.
  const Case cases[] = {
      {"ready at once", 1000, 0, true, 0},
      {"ready after three polls", 1000, 3, true, 30},
      {"times out after the whole bound", 95, -1, false, 95},
      {"zero bound only looks", 0, -1, false, 0},
  };
  for (const auto &c : cases) {
    FakeClock fake;
    qe::ScopedClock installed(fake);
    int polls = 0;
    u64 start = fake.TickMilliseconds();
    bool ready = qe::WaitWithTimeout(c.timeoutMs, [&](u32 ms) {
      EXPECT_EQ(ms, 0u) << c.name << ": a fake clock must not block";
      // The sign test comes first, so a case that is never ready does not count its polls.
      return c.readyAfterPolls >= 0 && polls++ >= c.readyAfterPolls;
    });
    EXPECT_EQ(ready, c.expectReady) << c.name;
    EXPECT_EQ(fake.TickMilliseconds() - start, c.expectElapsedMs) << c.name;
  }
}

TEST(Clock, WaitWithTimeoutOnTheSystemClockHandsTheBoundToTheWait) {
  u32 asked = 0;
  EXPECT_TRUE(qe::WaitWithTimeout(5000, [&](u32 ms) {
    asked = ms;
    return true;
  }));
  // The wait gets the time that remains, which may be a little under 5000 by then.
  EXPECT_GT(asked, 4000u);
  EXPECT_LE(asked, 5000u);
  EXPECT_TRUE(qe::WaitWithTimeout(qe::kInfiniteWait, [&](u32 ms) { return ms == qe::kInfiniteWait; }));
}

}  // namespace
