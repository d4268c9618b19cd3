// One thread that runs jobs one at a time while their callers wait. A job started from the worker itself
// runs inline, so that work on the worker may call facade methods that hand work to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vemora {

class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;

  void runSync(const std::function<void()> &job);
  bool onWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Task {
    const std::function<void()> *job;
    bool done = false;
  };
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task *> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vemora
