/*
 * Exercises named shared memory blocks with two real processes: a test opens a block, a forked
 * child opens the same name, and the two exchange single bytes to put their steps in a known
 * order. A child reports a failed step by returning its own non-zero number, which the parent
 * compares with 0 after waiting. The checks cover sharing, the length of the backing file, a block
 * left by a killed process, locking, and the limits of copies into and out of the mapping.
 */
#include "common/runtime/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/runtime/ipc_path.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/ipc_fork.h"

namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
using qe::testing::UniqueName;

class SharedMemoryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs on a library
  // that did not initialise.
  void SetUp() override { ASSERT_EQ(QeCommonLibInit(), QE_OK); }
  void TearDown() override { QeCommonLibRelease(); }
};

// Asks the file system by path, not through a handle, so it also sees what the other process did
// to the file. A name that gives no path and a file that is not there both answer -1.
off_t FileSize(const std::string &name) {
  char path[qe::ipc::kPathBufferSize];
  struct stat st;
  if (!qe::ipc::FileName2Path(name.c_str(), QE_IPC_TYPE_SHM, path, sizeof path) || stat(path, &st) != 0) return -1;
  return st.st_size;
}

TEST_F(SharedMemoryTest, TwoProcessesShareOneBlockAndTheLargerSizeWins) {
  const std::string name = UniqueName("shm.share");
  BlkShmTag *mine = nullptr;
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 64, &mine), QE_OK);
  ASSERT_EQ(QeShareMemWrite(mine, 10, "hello", 6), QE_OK);

  ForkedChild child([&](ParentLink &parent) {
    BlkShmTag *joined = nullptr, *larger = nullptr;
    char text[6] = {};
    u32 size = 0;
    // Size 0 means join: no length is asked for, and the handle then reports the 64 bytes the
    // parent created.
    if (QeShareMemOpen(name.c_str(), 0, &joined) != QE_OK) return 1;
    if (QeShareMemGetSize(joined, &size) != QE_OK || size != 64) return 2;
    if (QeShareMemRead(joined, 10, text, 6) != QE_OK || std::strcmp(text, "hello") != 0) return 3;
    // Opening the same name with 128 grows the file from 64 to 128 bytes. The write at 100 to 105
    // below fits this handle but would lie outside the first one.
    if (QeShareMemOpen(name.c_str(), 128, &larger) != QE_OK) return 4;
    if (QeShareMemGetSize(larger, &size) != QE_OK || size != 128) return 5;
    if (QeShareMemWrite(larger, 100, "world", 6) != QE_OK) return 6;
    // The byte tells the parent that the write is done. The child then keeps both handles open
    // until it is answered, so the parent looks at the block while it has two users.
    parent.Send('w');
    parent.Receive();
    QeShareMemClose(larger);
    return QeShareMemClose(joined) == QE_OK ? 0 : 7;
  });
  ASSERT_EQ(child.Receive(), 'w');
  EXPECT_EQ(FileSize(name), 128);
  BlkShmTag *again = nullptr;
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 0, &again), QE_OK) << "a second handle of this process";
  u32 size = 0;
  EXPECT_EQ(QeShareMemGetSize(mine, &size), QE_OK);
  EXPECT_EQ(size, 64u) << "each handle keeps the size it asked for";
  EXPECT_EQ(QeShareMemGetSize(again, &size), QE_OK);
  EXPECT_EQ(size, 128u) << "joining maps what the file holds now";
  char text[6] = {};
  EXPECT_EQ(QeShareMemRead(again, 100, text, 6), QE_OK);
  EXPECT_STREQ(text, "world");
  // The child has to be gone before the parent closes its own handles. That makes the parent the
  // last user, which the final check for a removed file depends on.
  child.Send('x');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(QeShareMemClose(again), QE_OK);
  EXPECT_EQ(QeShareMemClose(mine), QE_OK);
  EXPECT_EQ(FileSize(name), -1) << "removed with its last user";
}

TEST_F(SharedMemoryTest, StaleBlockIsZeroedOnCreateAndRefusedOnJoin) {
  const std::string name = UniqueName("shm.stale");
  ForkedChild child([&](ParentLink &parent) {
    BlkShmTag *h = nullptr;
    if (QeShareMemOpen(name.c_str(), 32, &h) != QE_OK || QeShareMemWrite(h, 0, "left over", 10) != QE_OK) return 1;
    parent.Send('c');
    // The parent sends nothing back, so the child is still waiting here with its handle open when
    // it is killed, and no close runs for it.
    parent.Receive();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'c');
  child.Kill();
  ASSERT_EQ(FileSize(name), 32);

  BlkShmTag *h = nullptr;
  // The file is still on disk, yet joining fails: a block whose user has died does not count as
  // existing. Only an open with a size may take the file over.
  EXPECT_EQ(QeShareMemOpen(name.c_str(), 0, &h), QE_ERR_IPC_MISSING);
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 16, &h), QE_OK);
  EXPECT_EQ(FileSize(name), 32) << "the stale file keeps its length";
  u8 content[16];
  // The filler is non-zero, so the zeros checked below must come from the block and not from the
  // buffer's earlier content.
  std::memset(content, 0xAA, sizeof content);
  ASSERT_EQ(QeShareMemRead(h, 0, content, sizeof content), QE_OK);
  for (u8 b : content) EXPECT_EQ(b, 0) << "a stale block is zeroed";
  EXPECT_EQ(QeShareMemClose(h), QE_OK);
}

// The parent holds the lock until the child has ended. The child therefore tries with a timeout of
// 0; a lock call that waits without limit would leave each process waiting for the other.
TEST_F(SharedMemoryTest, LockExcludesAnotherProcess) {
  const std::string name = UniqueName("shm.lock");
  BlkShmTag *mine = nullptr;
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 8, &mine), QE_OK);
  ASSERT_EQ(QeShareMemLock(mine), QE_OK);
  ForkedChild child([&](ParentLink &) {
    BlkShmTag *theirs = nullptr;
    if (QeShareMemOpen(name.c_str(), 0, &theirs) != QE_OK) return 1;
    u32 rc = QeShareMemLockTimeout(theirs, 0);
    QeShareMemClose(theirs);
    return rc == QE_ERR_TIMEOUT ? 0 : 2;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(QeShareMemUnlock(mine), QE_OK);
  EXPECT_EQ(QeShareMemClose(mine), QE_OK);
}

TEST_F(SharedMemoryTest, CopiesAreBoundedByTheMappedSize) {
  const std::string name = UniqueName("shm.bounds");
  BlkShmTag *h = nullptr;
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 16, &h), QE_OK);
  u8 buf[32] = {};
  // The block has 16 bytes. Offset 15 with length 1 ends at 16 and fits, while length 2 ends at 17
  // and does not. Offset 17 is refused even for an empty copy. 0xFFFFFFFF plus 2 wraps to 1 in 32
  // bits, so comparing the plain sum with 16 would wrongly accept it.
  struct Case {
    const char *what;
    u32 offset;
    u32 len;
    u32 expected;
  } cases[] = {
      {"whole block", 0, 16, QE_OK},
      {"last byte", 15, 1, QE_OK},
      {"one past the end", 15, 2, QE_ERR_NO_MEMORY},
      {"offset past the end", 17, 0, QE_ERR_NO_MEMORY},
      {"wrap-around", 0xFFFFFFFF, 2, QE_ERR_NO_MEMORY},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(QeShareMemWrite(h, c.offset, buf, c.len), c.expected) << c.what;
    EXPECT_EQ(QeShareMemRead(h, c.offset, buf, c.len), c.expected) << c.what;
  }
  EXPECT_EQ(QeShareMemRead(h, 0, nullptr, 1), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeShareMemClose(h), QE_OK);
}

// Another process of this user shortens the file under our mapping: the copies answer an error instead of
// touching pages past the file's end (SIGBUS), and work again once the file is long enough.
TEST_F(SharedMemoryTest, CopiesRefuseARangeTheFileNoLongerHolds) {
  const std::string name = UniqueName("shm.shrunk");
  BlkShmTag *h = nullptr;
  // With pages of 4096 bytes this size spans two. After the cut to 100 bytes the first page is
  // still backed by the file and the second is not, so the copies at 4096 are the ones that would
  // fault.
  ASSERT_EQ(QeShareMemOpen(name.c_str(), 8192, &h), QE_OK);
  char path[qe::ipc::kPathBufferSize];
  ASSERT_TRUE(qe::ipc::FileName2Path(name.c_str(), QE_IPC_TYPE_SHM, path, sizeof path));
  ASSERT_EQ(truncate(path, 100), 0);
  u8 buf[16] = {};
  EXPECT_EQ(QeShareMemRead(h, 0, buf, sizeof buf), QE_OK) << "still within the file";
  EXPECT_EQ(QeShareMemRead(h, 4096, buf, sizeof buf), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeShareMemWrite(h, 4096, buf, sizeof buf), QE_ERR_INVALID_DATA);
  EXPECT_EQ(UnixShmRead(h, 4096, buf, sizeof buf), QE_ERR_INVALID_DATA);
  // The handle is not reopened, yet the next write succeeds, so the refusal depends on the file's
  // present length and leaves no lasting mark on the handle.
  ASSERT_EQ(truncate(path, 8192), 0);
  EXPECT_EQ(QeShareMemWrite(h, 4096, buf, sizeof buf), QE_OK);
  EXPECT_EQ(QeShareMemClose(h), QE_OK);
}

TEST_F(SharedMemoryTest, ArgumentErrors) {
  BlkShmTag *h = nullptr;
  void *data = nullptr;
  u32 size = 0;
  // The calls run while the table is being filled, from top to bottom, and the loop merely
  // compares their results. None of the opens is expected to succeed, so there is no handle to
  // close.
  struct Case {
    const char *what;
    u32 rc;
    u32 expected;
  } cases[] = {
      {"no out handle", QeShareMemOpen("x", 8, nullptr), QE_ERR_INVALID_PARAM},
      {"no name", QeShareMemOpen(nullptr, 8, &h), QE_ERR_INVALID_PARAM},
      {"create2 with security", QeShareMemCreate2(0, 1, "x", 8, &h), QE_ERR_NOT_SUPPORTED},
      {"open2 with security", QeShareMemOpen2(1, "x", &h), QE_ERR_NOT_SUPPORTED},
      {"join a missing block", QeShareMemOpen2(0, UniqueName("shm.none").c_str(), &h), QE_ERR_IPC_MISSING},
      {"close NULL", QeShareMemClose(nullptr), QE_ERR_INVALID_PARAM},
      {"data of NULL", QeShareMemGetData(nullptr, &data), QE_ERR_INVALID_PARAM},
      {"size of NULL", QeShareMemGetSize(nullptr, &size), QE_ERR_INVALID_PARAM},
      {"lock NULL", QeShareMemLock(nullptr), QE_ERR_INVALID_PARAM},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

}  // namespace
