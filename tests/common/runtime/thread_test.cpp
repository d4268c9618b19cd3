/*
 * Checks the thread calls from begin to join, then the atomic operations and the spin lock built
 * on a plain word. Three bodies stand for the cases that matter: one polls for the exit request,
 * one returns at once, and one never looks and has to be cancelled. The tests follow a body's
 * progress through its state or an atomic flag, and finish each thread by ending it or by a
 * joining wait and a close.
 */
#include "common/runtime/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/runtime/atomic.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/fake_clock.h"

namespace {

// The thread keeps a pointer to this object, so it has to outlive the thread.
struct Cooperative {
  BlkThreadTag *self = nullptr;
  std::atomic<bool> sawExit{false};
};

// Reports itself as running so that a test can wait for that moment. The flag is set after the
// loop has ended, which shows that the body left by itself and was not cancelled.
void *CooperativeBody(void *p) {
  auto *c = static_cast<Cooperative *>(p);
  QeThreadSetState(c->self, QE_THREAD_RUNNING);
  while (QeThreadShouldExit(c->self) == 0) usleep(100);
  c->sawExit = true;
  return nullptr;
}

void *Returns(void *p) {
  static_cast<std::atomic<int> *>(p)->store(1);
  return nullptr;
}

void *NeverPolls(void *) {
  for (;;) usleep(100);  // a cancellation point, but no look at the exit state
  return nullptr;
}

TEST(Thread, CooperativeBodyEndsWhenAsked) {
  Cooperative c;
  ASSERT_EQ(QeThreadBegin(CooperativeBody, &c, &c.self), QE_OK);
  while (QeThreadGetState(c.self) != QE_THREAD_RUNNING) usleep(100);
  EXPECT_EQ(QeThreadEnd(c.self), QE_OK);
  EXPECT_TRUE(c.sawExit);
}

// The wait is measured on the fake clock: 29 pauses of 100 ms add up to 2900.
TEST(Thread, ABodyThatNeverLooksIsCancelledAfterTheBoundedWait) {
  qe::testing::FakeClock clock;
  qe::ScopedClock installed(clock);
  const u64 start = clock.TickMilliseconds();
  BlkThreadTag *t = nullptr;
  ASSERT_EQ(QeThreadBegin(NeverPolls, nullptr, &t), QE_OK);
  EXPECT_EQ(QeThreadEnd(t), QE_OK);
  EXPECT_EQ(clock.TickMilliseconds() - start, 2900u) << "29 pauses of 100 ms, then the cancel";
}

// A finished but not yet joined thread is not running: the exit wait answers at once.
TEST(Thread, WaitExitSeesAReturnedBody) {
  std::atomic<int> ran{0};
  BlkThreadTag *t = nullptr;
  ASSERT_EQ(QeThreadBegin(Returns, &ran, &t), QE_OK);
  while (ran == 0) usleep(100);
  // The flag is set shortly before the body returns, so the first waits may still time out. The
  // loop repeats a wait of 0 a limited number of times instead of hanging.
  u32 rc = QE_ERR_TIMEOUT;
  for (int i = 0; i < 1000 && rc == QE_ERR_TIMEOUT; ++i) rc = QeThreadWaitExit(t, 0);
  EXPECT_EQ(rc, QE_OK);
  EXPECT_EQ(QeThreadGetState(t), QE_THREAD_EXITED);
  EXPECT_EQ(QeThreadEnd(t), QE_OK);
}

TEST(Thread, WaitExitTimesOutOnARunningThreadAndJoinsWithMinusOne) {
  qe::testing::FakeClock clock;
  qe::ScopedClock installed(clock);
  Cooperative c;
  ASSERT_EQ(QeThreadBegin(CooperativeBody, &c, &c.self), QE_OK);
  while (QeThreadGetState(c.self) != QE_THREAD_RUNNING) usleep(100);
  EXPECT_EQ(QeThreadWaitExit(c.self, 2), QE_ERR_TIMEOUT);
  // Setting the state by hand is the exit request the body polls for. The wait with -1 then lasts
  // until the thread is joined, so the handle is closed below and not ended.
  QeThreadSetState(c.self, QE_THREAD_EXIT_ASKED);
  EXPECT_EQ(QeThreadWaitExit(c.self, -1), QE_OK);
  EXPECT_TRUE(c.sawExit);
  EXPECT_EQ(QeThreadCloseHandle(c.self), QE_OK);
}

TEST(Thread, BeginLeavesTheCallersCancellationAlone) {
  int before = 0, after = 0;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &before);
  std::atomic<int> ran{0};
  BlkThreadTag *t = nullptr;
  ASSERT_EQ(QeThreadBegin(Returns, &ran, &t), QE_OK);
  // The call hands back the previous type, which is how the test reads what the begin call left
  // behind.
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &after);
  EXPECT_EQ(after, PTHREAD_CANCEL_DEFERRED);
  EXPECT_EQ(QeThreadEnd(t), QE_OK);
}

TEST(Thread, ArgumentErrors) {
  BlkThreadTag *t = nullptr;
  std::atomic<int> ran{0};
  EXPECT_EQ(QeThreadBegin(nullptr, nullptr, &t), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeThreadBegin(Returns, &ran, nullptr), QE_ERR_INVALID_PARAM);
  ASSERT_EQ(QeThreadBegin(Returns, &ran, &t), QE_OK);
  for (int state : {0, 4, -1}) EXPECT_EQ(QeThreadSetState(t, state), QE_ERR_INVALID_PARAM) << state;
  EXPECT_EQ(QeThreadSetState(nullptr, 1), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeThreadGetState(nullptr), 0u);
  EXPECT_EQ(QeThreadShouldExit(nullptr), 0u);
  EXPECT_EQ(QeThreadEnd(nullptr), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeThreadEnd(t), QE_OK);
}

TEST(Atomic, OperationsAnswerThePreviousValue) {
  u32 word = 5;
  // Add and subtract answer the old value: 5, then 8, leaving 7. QeAtomicCAS32 answers 1 or 0 for
  // success, while QeAtomicCASVal32 answers the value it found.
  EXPECT_EQ(QeAtomicAdd32(&word, 3), 5u);
  EXPECT_EQ(QeAtomicSub32(&word, 1), 8u);
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(QeAtomicCAS32(&word, 6, 1), 0u);
  EXPECT_EQ(QeAtomicCASVal32(&word, 6, 1), 7u);
  EXPECT_EQ(QeAtomicCAS32(&word, 7, 1), 1u);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(QeAtomicAdd32(nullptr, 1), 0u);
  EXPECT_EQ(QeAtomicCAS32(nullptr, 0, 1), 0u);
  EXPECT_EQ(QeAtomicGetLock(nullptr), 0u);
}

TEST(Atomic, SpinLockExcludesAnotherThread) {
  u32 word = 0;
  ASSERT_EQ(QeAtomicGetLock(&word), 1u);
  std::atomic<bool> got{false};
  std::thread other([&] {
    QeAtomicGetLock(&word);
    got = true;
    QeAtomicReleaseLock(&word);
  });
  // Gives the other thread time to reach the lock while this one still holds it.
  usleep(2000);
  EXPECT_FALSE(got);
  EXPECT_EQ(QeAtomicReleaseLock(&word), 1u);
  other.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(QeAtomicReleaseLock(&word), 0u) << "already free";
}

}  // namespace
