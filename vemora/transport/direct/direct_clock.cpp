/*
 * Supplies a replaceable clock and the deadlines measured on it. A Deadline keeps its own
 * reference to the clock it started with, so installing another one affects only later deadlines
 * and no wait mixes two time lines.
 */
#include "vemora/transport/direct/direct_clock.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace vemora {
namespace {

class SteadyClock : public DirectClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::mutex clockMutex;
std::shared_ptr<DirectClock> installed;

}  // namespace

std::shared_ptr<DirectClock> directClock() {
  std::lock_guard lock(clockMutex);
  if (!installed) installed = std::make_shared<SteadyClock>();
  return installed;
}

void installDirectClock(std::shared_ptr<DirectClock> clock) {
  std::lock_guard lock(clockMutex);
  installed = std::move(clock);
}

// clock_ is declared before end_ and so is set first; swapping the members would read an unset
// clock.
Deadline::Deadline(std::chrono::milliseconds limit) : clock_(directClock()), end_(clock_->now() + limit) {}

bool Deadline::passed() const { return clock_->now() >= end_; }

unsigned Deadline::transferTimeoutMs(unsigned ownTimeoutMs) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - clock_->now()).count();
  // With 300 ms left, an own time-out of 1000 becomes 300. ownTimeoutMs must be at least 1, since
  // clamp needs ordered bounds.
  return static_cast<unsigned>(std::clamp<long long>(left, 1, ownTimeoutMs));
}

void Deadline::pause(std::chrono::milliseconds duration) const {
  if (duration.count() > 0) clock_->sleep(duration);
}

}  // namespace vemora
