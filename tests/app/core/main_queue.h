#pragma once
// Stands in for the main loop: background work runs on threads of its own and posts tasks here, and the test
// runs those tasks on its own thread, as the main loop would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvessa::testing {

class MainQueue {
 public:
  // Waits for the background threads; tasks still posted are dropped (a failed test may leave some behind whose
  // objects are gone already).
  ~MainQueue() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ == 0; });
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }

  // Runs the task on a thread of its own; settle() waits for it.
  void runInBackground(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    ++running_;
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      --running_;
      changed_.notify_all();
    }).detach();
  }

  // Runs posted tasks until no background work is left and nothing more is posted; false when that did not
  // happen within the bound (a download or an installer did not end).
  bool settle(std::chrono::seconds bound = std::chrono::seconds(20)) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return !tasks_.empty() || running_ == 0; })) return false;
        if (tasks_.empty()) return true;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  int running_ = 0;
};

}  // namespace orvessa::testing
