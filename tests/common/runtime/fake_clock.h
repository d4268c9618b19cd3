// A clock for tests: time stands still until someone sleeps on it, and every sleep advances it at once.
// Install it with qe::ScopedClock for the duration of a test.
#pragma once

#include <atomic>
#include <thread>

#include "common/runtime/clock.h"

namespace qe::testing {

class FakeClock final : public Clock {
 public:
  // Defaults: one hour after boot; 2024-03-05 14:07:09 UTC on the wall.
  explicit FakeClock(u64 tickMs = 3600000, i64 unixUs = 1709647629000000)
      : tickMs_(tickMs), unixUs_(unixUs) {}

  u64 TickMilliseconds() override { return tickMs_.load(); }
  i64 UnixMicroseconds() override { return unixUs_.load(); }
  void Sleep(u32 ms) override {
    Advance(ms);
    sleeps_++;
    std::this_thread::yield();
  }
  bool AdvancesOnlyOnSleep() const override { return true; }

  void Advance(u64 ms) {
    tickMs_ += ms;
    unixUs_ += static_cast<i64>(ms) * 1000;
  }
  void AdvanceMicroseconds(u64 us) {
    tickMs_ += us / 1000;
    unixUs_ += static_cast<i64>(us);
  }
  void SetUnixMicroseconds(i64 us) { unixUs_ = us; }
  void SetTickMilliseconds(u64 ms) { tickMs_ = ms; }
  u32 Sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<u64> tickMs_;
  std::atomic<i64> unixUs_;
  std::atomic<u32> sleeps_{0};
};

}  // namespace qe::testing
