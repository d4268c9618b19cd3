// The runtime's clock: tick counts, wall time and sleeping go through one replaceable object, so that tests
// can run time-outs without waiting real time. Everything in the library that counts time (tick counts,
// QeTime, Sleep, stopwatches, timed waits) reads it through CurrentClock().
#pragma once

#include <functional>

#include "common/runtime/qe_types.h"

namespace qe {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since boot, comparable between processes (stamps in shared blocks are compared).
  virtual u64 TickMilliseconds() = 0;
  // Wall-clock microseconds since 1970-01-01 00:00 UTC; negative before 1970.
  virtual i64 UnixMicroseconds() = 0;
  virtual void Sleep(u32 ms) = 0;
  // True for a clock that moves only when someone sleeps on it (a test clock): waits must then poll and
  // advance it through Sleep instead of blocking in real time.
  virtual bool AdvancesOnlyOnSleep() const { return false; }
};

// The clock in use: the system clock unless a test installed another.
Clock &CurrentClock();

// Installs a clock for the whole process (nullptr restores the system clock) and answers the previous one.
Clock *InstallClock(Clock *clock);

// Test hook: installs a clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(Clock &clock) : previous_(InstallClock(&clock)) {}
  ~ScopedClock() { InstallClock(previous_); }
  ScopedClock(const ScopedClock &) = delete;
  ScopedClock &operator=(const ScopedClock &) = delete;

 private:
  Clock *previous_;
};

constexpr u32 kInfiniteWait = 0xFFFFFFFFu;

// Waits until waitOnce reports readiness or timeoutMs pass on the current clock (kInfiniteWait: no bound).
// waitOnce(ms) blocks on the real primitive for at most ms milliseconds (0: only looks) and answers whether
// the condition was met. With a clock that moves only on sleep, waitOnce is never asked to block; the clock
// is advanced in steps of at most pollStepMs instead.
bool WaitWithTimeout(u32 timeoutMs, const std::function<bool(u32 ms)> &waitOnce, u32 pollStepMs = 10);

}  // namespace qe
