#pragma once
// Waits for something another thread or process does in real time (a hot-plug event delivered on a backend's
// thread, a program started by the test): polls every millisecond and gives up only after a generous bound,
// because a loaded machine may take its time to schedule the other side. Never a way to let time pass for
// code under test that counts time itself: that runs on the runtime's fake clock.
#include <chrono>
#include <functional>
#include <thread>

namespace talv::testing {

inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds bound = std::chrono::minutes(1)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace talv::testing
