#include "common/runtime/lib_init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/idle_sleep.h"
#include "common/runtime/ipc_path.h"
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

// A POSIX shared-memory object under the name the runtime once gave its per-process block.
bool SharedBlockExists() {
  int fd = shm_open(("/" + ProcessBlockName(getpid())).c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The set-up lock file of this process in the IPC folder.
bool SetupFileExists() { return access((qe::ipc::IpcFolder() + ProcessBlockName(getpid())).c_str(), F_OK) == 0; }

TEST(RuntimeStart, StartsAndStopsBalance) {
  const qe::IdleSleepActivityCounts before = qe::CountIdleSleepActivities();
  EXPECT_EQ(QeCommonLibRelease(), 0xFFFFFFFFu) << "a stop without a start changes nothing";
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  EXPECT_FALSE(SharedBlockExists()) << "the registry is found within the process";
  EXPECT_FALSE(SetupFileExists()) << "the set-up lock file lives only while a copy holds it";
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_TRUE(NamedMutexWorks()) << "one start is still open";
  EXPECT_EQ(QeCommPing(nullptr), QE_ERR_INVALID_PARAM) << "the channel object is there";
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
  EXPECT_FALSE(SetupFileExists());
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

// Without any IPC folder no named object can be opened, but the runtime still starts: everything else of it
// works.
TEST(RuntimeStart, StartsWithoutAnIpcFolder) {
  char home[] = "/tmp/talvtest.openhome.XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  ASSERT_EQ(chmod(home, 0777), 0);
  ForkedChild child([&](ParentLink &) {
    QeCommonLibRelease();  // the start inherited from the parent's tests, if any
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", home, 1);  // writable by others: refused
    if (QeCommonLibInit() != QE_OK) return 1;
    if (NamedMutexWorks()) return 2;
    BlkMutexTag *nameless = nullptr;
    if (QeMutexCreate(nullptr, &nameless) != QE_OK || QeMutexDestroy(nameless) != QE_OK) return 3;
    return QeCommonLibRelease() == QE_OK ? 0 : 4;
  });
  EXPECT_EQ(child.Wait(), 0);
  rmdir(home);
}

// Objects in the world-writable /dev/shm under the per-process name (left by a dead process that had our
// pid, or planted by anyone to block us) are neither needed nor read: the runtime starts, and the
// planted block is left as it was, its registry address unread.
TEST(RuntimeStart, ObjectsPlantedUnderTheProcessNameInSharedMemoryAreIgnored) {
  ForkedChild child([](ParentLink &parent) {
    parent.Receive();  // the parent has planted its objects
    const std::string name = "/" + ProcessBlockName(getpid());
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return 1;
    auto *block = static_cast<u32 *>(mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (block == MAP_FAILED) return 1;
    if (QeCommonLibInit() != QE_OK) return 2;
    if (block[2] != 5 || *reinterpret_cast<u64 *>(block + 4) != 0xDEAD0000) return 3;
    if (!NamedMutexWorks()) return 4;
    munmap(block, 32);
    QeCommonLibRelease();
    return 0;
  });
  const std::string name = "/" + ProcessBlockName(child.Pid());
  int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 32), 0);
  auto *block = static_cast<u32 *>(mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(block, MAP_FAILED);
  block[0] = 0x53484400;                             // tag
  block[1] = 1;                                      // in use
  block[2] = 5;                                      // users
  *reinterpret_cast<u64 *>(block + 4) = 0xDEAD0000;  // an address from another process
  block[6] = static_cast<u32>(child.Pid());
  munmap(block, 32);
  child.Send('p');
  EXPECT_EQ(child.Wait(), 0);
  shm_unlink(name.c_str());
}

// A name under which no shared-memory object can be opened (here a folder; another user's object does
// the same) no longer stops the runtime of that process.
TEST(RuntimeStart, BlockedProcessNameInSharedMemoryDoesNotStopTheRuntime) {
  ForkedChild child([](ParentLink &parent) {
    parent.Receive();
    QeCommonLibRelease();  // the start inherited from the parent's tests, if any
    if (QeCommonLibInit() != QE_OK) return 1;
    bool works = NamedMutexWorks();
    QeCommonLibRelease();
    return works ? 0 : 2;
  });
  const std::string path = "/dev/shm/" + ProcessBlockName(child.Pid());
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  child.Send('p');
  EXPECT_EQ(child.Wait(), 0);
  rmdir(path.c_str());
}

}  // namespace
