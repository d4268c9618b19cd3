/*
 * Checks the stopwatch against a fake clock set by hand, so laps and totals are exact numbers.
 */
#include <gtest/gtest.h>

#include "common/runtime/clock.h"
#include "common/runtime/qe_time.h"
#include "tests/common/runtime/fake_clock.h"

namespace {

using qe::testing::FakeClock;

TEST(Stopwatch, LapsAndTotalInWholeMilliseconds) {
  FakeClock fake;
  qe::ScopedClock installed(fake);
  BlkTimingTag *t = QeTimingStart();
  ASSERT_NE(t, nullptr);
  fake.Advance(5);
  // Each reading starts a new lap, giving 5, 3 and 0. The end call answers the total, 5 + 3 + 0 +
  // 2 = 10 ms, and the last lap as 2000 microseconds.
  EXPECT_EQ(QeTiming(t), 5u);
  fake.Advance(3);
  EXPECT_EQ(QeTiming(t), 3u);
  EXPECT_EQ(QeTiming(t), 0u);
  fake.Advance(2);
  u32 lapUs = 0;
  EXPECT_EQ(QeTimingEnd(&t, &lapUs), 10u);
  EXPECT_EQ(lapUs, 2000u);
  EXPECT_EQ(t, nullptr);
}

TEST(Stopwatch, ClockGoingBackwardsAndBadHandles) {
  FakeClock fake(5000);
  qe::ScopedClock installed(fake);
  BlkTimingTag *t = QeTimingStart();
  // Time falls from 5000 to 4000, which gives the error value instead of a negative lap.
  fake.SetTickMilliseconds(4000);
  EXPECT_EQ(QeTiming(t), 0xFFFFFFFFu);
  EXPECT_EQ(QeTimingEnd(&t, nullptr), 0xFFFFFFFFu);
  ASSERT_NE(t, nullptr);  // kept for the caller to destroy
  QeTimingDestroy(&t);
  EXPECT_EQ(t, nullptr);

  EXPECT_EQ(QeTiming(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(QeTimingEnd(&t, nullptr), 0xFFFFFFFFu);
  BlkTimingTag notAStopwatch{};
  EXPECT_EQ(QeTiming(&notAStopwatch), 0xFFFFFFFFu);
  QeTimingDestroy(nullptr);
}

}  // namespace
