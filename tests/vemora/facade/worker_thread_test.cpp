/*
 * Checks that a worker runs jobs one after another on a single thread of its own, and that
 * runSync() returns after the job is done. Locals captured by reference are therefore read without
 * a lock once the call is back. Nested and throwing jobs must leave the worker usable.
 */
#include "vemora/facade/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace vemora {
namespace {

TEST(WorkerThread, JobsRunOneAtATimeOnTheWorkerInArrivalOrder) {
  WorkerThread worker;
  std::atomic<int> running{0}, overlaps{0};
  std::thread::id workerId;
  worker.runSync([&] { workerId = std::this_thread::get_id(); });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        worker.runSync([&] {
          // fetch_add gives the value before the addition, so anything but 0 means another job was
          // still inside.
          if (running.fetch_add(1) != 0) ++overlaps;
          EXPECT_EQ(workerId, std::this_thread::get_id());
          running.fetch_sub(1);
        });
    });
  for (auto &t : callers) t.join();
  EXPECT_EQ(0, overlaps.load());
  std::vector<int> order;
  worker.runSync([&] { order.push_back(1); });
  worker.runSync([&] { order.push_back(2); });
  EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST(WorkerThread, AJobStartedOnTheWorkerRunsInline) {
  WorkerThread worker;
  int depth = 0;
  worker.runSync([&] {
    EXPECT_TRUE(worker.onWorker());
    // Queued and waited for, this inner job would block the thread that has to run it; it must run
    // in place.
    worker.runSync([&] { depth = 2; });
  });
  EXPECT_EQ(2, depth);
  EXPECT_FALSE(worker.onWorker());
}

TEST(WorkerThread, AThrowingJobDoesNotEndTheWorker) {
  WorkerThread worker;
  worker.runSync([] { throw 1; });
  bool ran = false;
  worker.runSync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vemora
