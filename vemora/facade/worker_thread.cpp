/*
 * Callers of runSync queue a pointer to a task on their own stack and sleep until the worker has
 * run it and set done. One mutex guards the queue and flags, and one condition variable serves
 * both directions.
 */
#include "vemora/facade/worker_thread.h"

namespace vemora {

WorkerThread::WorkerThread() : thread_([this] { loop(); }) {}

WorkerThread::~WorkerThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::runSync(const std::function<void()> &job) {
  if (onWorker()) {
    job();
    return;
  }
  Task task{&job};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&task);
  // Waiting callers share changed_ with the worker, so waking a single thread could wake the wrong
  // one.
  changed_.notify_all();
  changed_.wait(lock, [&] { return task.done; });
}

void WorkerThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tests the queue, not stopping_, so jobs still queued at destruction run before the thread
    // ends.
    if (queue_.empty()) return;
    Task *task = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      (*task->job)();
    } catch (...) {
      // The job reports through its own results; an escaping exception must not end the worker.
    }
    lock.lock();
    task->done = true;
    changed_.notify_all();
  }
}

}  // namespace vemora
