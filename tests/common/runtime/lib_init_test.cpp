#include "common/runtime/lib_init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/idle_sleep.h"
#include "common/runtime/message_channel.h"
#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/ipc_fork.h"

namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
using qe::testing::ProcessBlockName;
using qe::testing::UniqueName;

bool NamedMutexWorks() {
  BlkMutexTag *h = nullptr;
  if (QeMutexCreate(UniqueName("lib.probe").c_str(), &h) != QE_OK) return false;
  return QeMutexDestroy(h) == QE_OK;
}

bool BlockExists() {
  int fd = shm_open(ProcessBlockName(getpid()).c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(RuntimeStart, StartsAndStopsBalance) {
  const qe::IdleSleepActivityCounts before = qe::CountIdleSleepActivities();
  EXPECT_EQ(QeCommonLibRelease(), 0xFFFFFFFFu) << "a stop without a start changes nothing";
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  EXPECT_TRUE(BlockExists());
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_TRUE(NamedMutexWorks()) << "one start is still open";
  EXPECT_EQ(QeCommPing(nullptr), QE_ERR_INVALID_PARAM) << "the channel object is there";
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_FALSE(BlockExists()) << "the last stop removes the per-process block";
  const qe::IdleSleepActivityCounts after = qe::CountIdleSleepActivities();
  EXPECT_EQ(after.begun - before.begun, 1u) << "only the first start begins the activity";
  EXPECT_EQ(after.ended - before.ended, 1u);
  EXPECT_FALSE(NamedMutexWorks()) << "after the last stop named objects cannot be opened";
  EXPECT_EQ(QeCommPing(nullptr), QE_ERR_NOT_INITIALISED);
  EXPECT_EQ(QeCommonLibRelease(), 0xFFFFFFFFu);
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  EXPECT_TRUE(NamedMutexWorks()) << "a new start opens them again";
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
}

std::atomic<int> gHookFailures{0};
std::vector<char> gHookLog;

u32 StartA() {
  gHookLog.push_back('A');
  return QE_OK;
}
void StopA() { gHookLog.push_back('a'); }
u32 StartB() {
  if (gHookFailures > 0) {
    --gHookFailures;
    return QE_ERR_NO_MEMORY;
  }
  gHookLog.push_back('B');
  return QE_OK;
}
void StopB() { gHookLog.push_back('b'); }

TEST(RuntimeStart, HooksRunInOrderAndAFailedStartIsUndoneAndRetried) {
  ASSERT_TRUE(qe::runtime::RegisterStartHook(StartA, StopA));
  ASSERT_TRUE(qe::runtime::RegisterStartHook(StartB, StopB));
  ASSERT_TRUE(qe::runtime::RegisterStartHook(StartA, StopA)) << "registering twice adds nothing";

  gHookFailures = 1;
  EXPECT_EQ(QeCommonLibInit(), QE_ERR_NO_MEMORY);
  EXPECT_EQ(std::string(gHookLog.begin(), gHookLog.end()), "Aa") << "the started hook is undone";
  EXPECT_EQ(QeCommonLibRelease(), 0xFFFFFFFFu) << "the count stayed 0";

  gHookLog.clear();
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_EQ(std::string(gHookLog.begin(), gHookLog.end()), "ABba");
}

TEST(RuntimeStart, ConcurrentStartsAndStopsKeepTheCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        QeCommonLibInit();
        QeCommonLibRelease();
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(QeCommonLibRelease(), 0xFFFFFFFFu);
}

TEST(RuntimeStart, VersionAnswers) {
  EXPECT_STREQ(QeCommonVersion(), "6.4.0.11");
  EXPECT_EQ(QeCommonVersionNumber(), 0x0604000Bu);
  EXPECT_EQ(QeLogSetParam(1, nullptr), QE_OK);
}

// The per-process block left by a dead process that had our pid (or planted by someone) must not hand us a
// registry address: it is set up anew.
TEST(RuntimeStart, StaleProcessBlockWithOurPidIsSetUpAnew) {
  ForkedChild child([](ParentLink &) {
    const std::string name = ProcessBlockName(getpid());
    int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, 32) != 0) return 1;
    auto *block = static_cast<u32 *>(mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    block[0] = 0x53484400;                              // tag
    block[1] = 1;                                       // in use
    block[2] = 5;                                       // users
    *reinterpret_cast<u64 *>(block + 4) = 0xDEAD0000;   // an address from another process
    block[6] = static_cast<u32>(getpid());
    if (QeCommonLibInit() != QE_OK) return 2;
    if (block[2] != 1 || *reinterpret_cast<u64 *>(block + 4) == 0xDEAD0000) return 3;
    if (!NamedMutexWorks()) return 4;
    munmap(block, 32);
    QeCommonLibRelease();
    return BlockExists() ? 5 : 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
