/*
 * Keeps the process-wide clock pointer, the system clock behind it and the timed wait built on
 * both. Installing a clock swaps the pointer atomically, and a wait uses the clock it found at its
 * start until it ends.
 */
#include "common/runtime/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace qe {
namespace {

class SystemClock final : public Clock {
 public:
  // CLOCK_BOOTTIME is system-wide, keeps counting through suspend and is served by the vDSO.
  u64 TickMilliseconds() override {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
  }

  i64 UnixMicroseconds() override {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<i64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  void Sleep(u32 ms) override {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep puts the unslept time back into left, so a signal does not shorten the sleep.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

SystemClock g_systemClock;
std::atomic<Clock *> g_clock{&g_systemClock};

}  // namespace

Clock &CurrentClock() { return *g_clock.load(std::memory_order_acquire); }

Clock *InstallClock(Clock *clock) {
  Clock *previous = g_clock.exchange(clock != nullptr ? clock : &g_systemClock, std::memory_order_acq_rel);
  // The system clock is reported as nullptr, which restores it when passed back in.
  return previous == &g_systemClock ? nullptr : previous;
}

bool WaitWithTimeout(u32 timeoutMs, const std::function<bool(u32 ms)> &waitOnce, u32 pollStepMs) {
  Clock &clock = CurrentClock();
  const u64 start = clock.TickMilliseconds();
  for (;;) {
    // Measured from the start, so early returns of waitOnce do not extend the limit.
    u64 elapsed = clock.TickMilliseconds() - start;
    u32 remaining = timeoutMs == kInfiniteWait ? kInfiniteWait
                    : elapsed >= timeoutMs   ? 0
                                             : static_cast<u32>(timeoutMs - elapsed);
    if (clock.AdvancesOnlyOnSleep()) {
      if (waitOnce(0)) return true;
      if (remaining == 0) return false;
      u32 step = pollStepMs == 0 ? 1 : pollStepMs;
      // With a limit of 25 and steps of 10 it sleeps 10, 10 and 5, then looks once more.
      clock.Sleep(remaining < step ? remaining : step);
      continue;
    }
    if (waitOnce(remaining)) return true;
    if (remaining == 0) return false;
  }
}

}  // namespace qe
