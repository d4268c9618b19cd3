// The clock of the direct transports' bounded waits (USB polls, SCSI commands). Tests install one whose
// sleep only moves its own time, so a bound is reached without waiting real seconds.
#pragma once

#include <chrono>
#include <memory>

namespace vemora {

class DirectClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~DirectClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The clock in use: the steady clock unless a test installed another.
std::shared_ptr<DirectClock> directClock();
// nullptr: back to the steady clock.
void installDirectClock(std::shared_ptr<DirectClock> clock);

// The end of one bounded exchange.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit);
  bool passed() const;
  // The time-out for the next transfer: the transfer's own time-out, cut to what is left (at least 1 ms).
  unsigned transferTimeoutMs(unsigned ownTimeoutMs) const;
  void pause(std::chrono::milliseconds duration) const;

 private:
  std::shared_ptr<DirectClock> clock_;
  DirectClock::TimePoint end_;
};

}  // namespace vemora
