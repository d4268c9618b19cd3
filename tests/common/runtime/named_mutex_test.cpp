/*
 * Tests the named mutex with real processes: the parent holds, releases or drops a lock while a
 * forked child works on the same name. Single bytes sent between the two fix the order of steps,
 * so the results do not depend on scheduling. The state they share is a file found from the mutex
 * name, and the tests watch that file appear, outlive a killed process and go away, alongside the
 * return codes. Further tests cover handles and threads within one process, file permissions, bad
 * arguments and the key computed from a name.
 */
#include "common/runtime/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/runtime/ipc_path.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/common/runtime/ipc_fork.h"

namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
using qe::testing::UniqueName;

// A failed init skips the test body, but googletest still runs TearDown, so the release call also
// follows an init that did not succeed.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QeCommonLibInit(), QE_OK); }
  void TearDown() override { QeCommonLibRelease(); }
};

// Yields an empty string when the name cannot be mapped to a path; Exists then answers false for
// it.
std::string MutexPath(const std::string &name) {
  char path[qe::ipc::kPathBufferSize];
  return qe::ipc::FileName2Path(name.c_str(), QE_IPC_TYPE_MUTEX, path, sizeof path) ? path : "";
}

// Uses lstat, so a symbolic link counts as existing by itself, whatever it points to.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST_F(NamedMutexTest, ExcludesAnotherProcessUntilReleased) {
  const std::string name = UniqueName("mtx.exclude");
  BlkMutexTag *mine = nullptr;
  u32 created = 0;
  ASSERT_EQ(QeMutexCreateEx(name.c_str(), &created, &mine), QE_OK);
  EXPECT_EQ(created, 1u);
  // Taken before the child starts, so that the child's first try is certain to meet a holder.
  ASSERT_EQ(QeMutexWait(mine, 0xFFFFFFFF), QE_OK);

  ForkedChild child([&](ParentLink &parent) {
    BlkMutexTag *theirs = nullptr;
    // Starts at 1 so that a call which leaves it untouched fails the check below, just like one
    // that wrongly reports a creation.
    u32 joined = 1;
    // Each failing step returns its own number, and Wait() hands it to the parent, so a failed run
    // shows how far the child got.
    if (QeMutexCreateEx(name.c_str(), &joined, &theirs) != QE_OK || joined != 0) return 1;
    if (QeMutexWait(theirs, 0) != QE_ERR_TIMEOUT) return 2;  // one try against the holder
    parent.Send('t');
    parent.Receive();                                        // the parent has released
    if (QeMutexWait(theirs, 0xFFFFFFFF) != QE_OK) return 3;
    if (QeMutexRelease(theirs) != QE_OK) return 4;
    return QeMutexDestroy(theirs) == QE_OK ? 0 : 5;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Receive(), 't');
  EXPECT_EQ(QeMutexRelease(mine), QE_OK);
  child.Send('r');
  EXPECT_EQ(child.Wait(), 0);
  // The child has destroyed its handle and exited by now, which makes this handle the last user.
  // Destroying it before child.Wait() could leave the file in place and break the next check.
  EXPECT_EQ(QeMutexDestroy(mine), QE_OK);
  EXPECT_FALSE(Exists(MutexPath(name))) << "the last process to close removes the file";
}

TEST_F(NamedMutexTest, DeathOfTheHolderFreesTheLock) {
  const std::string name = UniqueName("mtx.death");
  BlkMutexTag *mine = nullptr;
  ASSERT_EQ(QeMutexCreate(name.c_str(), &mine), QE_OK);
  ForkedChild child([&](ParentLink &parent) {
    BlkMutexTag *theirs = nullptr;
    if (QeMutexCreate(name.c_str(), &theirs) != QE_OK || QeMutexWait(theirs, 0xFFFFFFFF) != QE_OK) return 1;
    parent.Send('h');
    parent.Receive();  // held until killed
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'h');
  // Shows that the child really holds the lock; without this check the success after the kill
  // would prove nothing.
  EXPECT_EQ(QeMutexWait(mine, 0), QE_ERR_TIMEOUT);
  child.Kill();
  // With a time-out of 0 there is no grace period: the lock must already be free when Kill
  // returns, although the child never called QeMutexRelease.
  EXPECT_EQ(QeMutexWait(mine, 0), QE_OK);
  EXPECT_EQ(QeMutexRelease(mine), QE_OK);
  EXPECT_EQ(QeMutexDestroy(mine), QE_OK);
}

TEST_F(NamedMutexTest, StaleFileIsTakenOverByCreateAndRefusedByOpen) {
  const std::string name = UniqueName("mtx.stale");
  ForkedChild child([&](ParentLink &parent) {
    BlkMutexTag *theirs = nullptr;
    if (QeMutexCreate(name.c_str(), &theirs) != QE_OK) return 1;
    parent.Send('c');
    parent.Receive();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'c');
  BlkMutexTag *h = nullptr;
  ASSERT_EQ(QeMutexOpen(name.c_str(), &h), QE_OK) << "a living file is joined";
  // 9 is not a value the flag takes here, so reading 0 proves that the call wrote it.
  u32 joined = 9;
  EXPECT_EQ(UnixMtxGetFlag(h, &joined), QE_OK);
  EXPECT_EQ(joined, 0u);
  // The parent must leave the file before the kill. Otherwise its own handle would keep the file
  // in use, and it would not be stale afterwards.
  EXPECT_EQ(QeMutexDestroy(h), QE_OK);
  EXPECT_TRUE(Exists(MutexPath(name))) << "the child still uses it";
  child.Kill();  // leaves the file with nobody on it
  ASSERT_TRUE(Exists(MutexPath(name)));

  EXPECT_EQ(QeMutexOpen(name.c_str(), &h), QE_ERR_IPC_MISSING);
  EXPECT_TRUE(Exists(MutexPath(name))) << "a refused open leaves the file in place";

  u32 created = 0;
  ASSERT_EQ(QeMutexCreateEx(name.c_str(), &created, &h), QE_OK);
  EXPECT_EQ(created, 1u) << "taking over a stale file counts as creating it";
  u32 flag = 0;
  EXPECT_EQ(UnixMtxGetFlag(h, &flag), QE_OK);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(QeMutexDestroy(h), QE_OK);
}

// A creator that died between creating and sizing its file leaves an empty file nobody holds. It must not
// disable that name for good: after the bounded retries it is taken over.
TEST_F(NamedMutexTest, EmptyAbandonedFileIsTakenOver) {
  qe::testing::FakeClock clock;
  // Declared after the clock, so it is destroyed first and the clock outlives its installation.
  qe::ScopedClock installed(clock);
  const std::string name = UniqueName("mtx.empty");
  const std::string path = MutexPath(name);
  // O_EXCL makes this fail if the file is already there, so the test is sure to start from an
  // empty file that it made itself.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  BlkMutexTag *h = nullptr;
  u32 created = 0;
  ASSERT_EQ(QeMutexCreateEx(name.c_str(), &created, &h), QE_OK);
  EXPECT_EQ(created, 1u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file was 0 bytes long before the call; 3 shows that the takeover also gave it its proper
  // size.
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(QeMutexWait(h, 0), QE_OK);
  EXPECT_EQ(QeMutexRelease(h), QE_OK);
  EXPECT_EQ(QeMutexDestroy(h), QE_OK);
}

// Holding one named mutex through two handles: releasing one handle must not let another process in.
TEST_F(NamedMutexTest, TwoHandlesOfOneProcessKeepTheLockUntilBothRelease) {
  const std::string name = UniqueName("mtx.two");
  BlkMutexTag *first = nullptr, *second = nullptr;
  ASSERT_EQ(QeMutexCreate(name.c_str(), &first), QE_OK);
  ASSERT_EQ(QeMutexCreate(name.c_str(), &second), QE_OK);
  ASSERT_EQ(QeMutexWait(first, 0xFFFFFFFF), QE_OK);
  // A second handle of the same thread gets the lock at once instead of waiting for the first, so
  // two releases are now due.
  ASSERT_EQ(QeMutexWait(second, 0xFFFFFFFF), QE_OK);
  ASSERT_EQ(QeMutexRelease(second), QE_OK);

  // Tries the lock once from a new process: 0 means it was free, 1 that it was held, 8 an
  // unexpected wait result and 9 that the mutex could not be opened. A try from this thread would
  // tell nothing, since it gets the lock through either handle.
  auto probe = [&]() {
    ForkedChild child([&](ParentLink &) {
      BlkMutexTag *theirs = nullptr;
      if (QeMutexCreate(name.c_str(), &theirs) != QE_OK) return 9;
      u32 rc = QeMutexWait(theirs, 0);
      if (rc == QE_OK) QeMutexRelease(theirs);
      return rc == QE_OK ? 0 : rc == QE_ERR_TIMEOUT ? 1 : 8;
    });
    return child.Wait();
  };
  EXPECT_EQ(probe(), 1) << "still held through the first handle";
  ASSERT_EQ(QeMutexRelease(first), QE_OK);
  EXPECT_EQ(probe(), 0);

  EXPECT_EQ(QeMutexDestroy(first), QE_OK);
  EXPECT_TRUE(Exists(MutexPath(name))) << "the second handle still uses the file";
  EXPECT_EQ(QeMutexDestroy(second), QE_OK);
  EXPECT_FALSE(Exists(MutexPath(name)));
}

TEST_F(NamedMutexTest, RecursesPerHandleAndRefusesOtherThreads) {
  const std::string name = UniqueName("mtx.owner");
  BlkMutexTag *h = nullptr;
  ASSERT_EQ(QeMutexCreate(name.c_str(), &h), QE_OK);
  ASSERT_EQ(QeMutexWait(h, 0xFFFFFFFF), QE_OK);
  ASSERT_EQ(QeMutexWait(h, 0xFFFFFFFF), QE_OK);
  u32 otherRelease = 0, otherWait = 0;
  // The join ends the thread before its two results are read, so the captured locals need no lock.
  std::thread([&] {
    otherRelease = QeMutexRelease(h);
    otherWait = QeMutexWait(h, 0);
  }).join();
  // The refused release must not lower the owner's count: two waits were made, and both releases
  // below still succeed before the third is refused.
  EXPECT_EQ(otherRelease, QE_ERR_ACCESS);
  EXPECT_EQ(otherWait, QE_ERR_TIMEOUT);
  EXPECT_EQ(QeMutexRelease(h), QE_OK);
  EXPECT_EQ(QeMutexRelease(h), QE_OK);
  EXPECT_EQ(QeMutexRelease(h), QE_ERR_ACCESS) << "no longer held by anyone";
  EXPECT_EQ(QeMutexDestroy(h), QE_OK);
}

TEST_F(NamedMutexTest, NamesWithSeparatorsMapToUnderscores) {
  const std::string base = UniqueName("mtx.sep");
  // A space, a slash and one backslash (written as two in the literal) each turn into an
  // underscore, so " a/b\c" ends up as "_a_b_c".
  const std::string odd = base + " a/b\\c";
  const std::string plain = base + "_a_b_c";
  EXPECT_EQ(MutexPath(odd), MutexPath(plain));
  BlkMutexTag *first = nullptr, *second = nullptr;
  u32 created = 0;
  ASSERT_EQ(QeMutexCreateEx(odd.c_str(), &created, &first), QE_OK);
  ASSERT_EQ(QeMutexCreateEx(plain.c_str(), &created, &second), QE_OK);
  EXPECT_EQ(created, 0u) << "same file, already open in this process";
  EXPECT_EQ(QeMutexDestroy(first), QE_OK);
  EXPECT_EQ(QeMutexDestroy(second), QE_OK);
}

TEST_F(NamedMutexTest, FolderAndFilesArePrivateAndLinksAreRefused) {
  const std::string name = UniqueName("mtx.private");
  BlkMutexTag *h = nullptr;
  ASSERT_EQ(QeMutexCreate(name.c_str(), &h), QE_OK);
  struct stat st;
  ASSERT_EQ(stat(qe::ipc::IpcFolder().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: the folder is open to its owner
  // alone, and the file below can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(MutexPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QeMutexDestroy(h), QE_OK);

  // A link planted under an object's name is never followed.
  const std::string planted = UniqueName("mtx.link");
  // Must be a writable array, because mkstemp replaces the X characters in place.
  char target[] = "/tmp/talvtest.linktarget.XXXXXX";
  int fd = mkstemp(target);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  ASSERT_EQ(symlink(target, MutexPath(planted).c_str()), 0);
  EXPECT_EQ(QeMutexCreate(planted.c_str(), &h), QE_ERR_CREATE_IPC);
  ASSERT_EQ(stat(target, &st), 0);
  // A mutex file set up by the library is 3 bytes long, so a size of 4 shows that the create did
  // not resize the target through the link.
  EXPECT_EQ(st.st_size, 4) << "the link's target is untouched";
  unlink(MutexPath(planted).c_str());
  unlink(target);
}

TEST_F(NamedMutexTest, ArgumentAndHandleErrors) {
  BlkMutexTag *h = nullptr;
  u32 created = 0;
  const std::string longName(2000, 'n');
  // The calls run while this table is being built, in the order of its rows; the loop below just
  // compares the stored results.
  struct Case {
    const char *what;
    u32 rc;
    u32 expected;
  } cases[] = {
      {"create without out", QeMutexCreate("x", nullptr), QE_ERR_INVALID_PARAM},
      {"createEx without created", QeMutexCreateEx("x", nullptr, &h), QE_ERR_INVALID_PARAM},
      {"create2 with security", QeMutexCreate2(1, "x", &created, &h), QE_ERR_NOT_SUPPORTED},
      {"open2 with security", QeMutexOpen2(1, "x", &h), QE_ERR_NOT_SUPPORTED},
      {"name too long", QeMutexCreate(longName.c_str(), &h), QE_ERR_INVALID_PARAM},
      {"open without name", QeMutexOpen("", &h), QE_ERR_INVALID_PARAM},
      {"open of a missing name", QeMutexOpen(UniqueName("mtx.none").c_str(), &h), QE_ERR_IPC_MISSING},
      {"wait NULL", QeMutexWait(nullptr, 0), QE_ERR_INVALID_PARAM},
      {"release NULL", QeMutexRelease(nullptr), QE_ERR_INVALID_PARAM},
      {"destroy NULL", QeMutexDestroy(nullptr), QE_ERR_INVALID_PARAM},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;

  // A pointer that is not null but leads to foreign data: the refusal has to come from what the
  // memory holds, which is why the code differs from the null cases above.
  u32 notAMutex[16] = {0x12345678};
  EXPECT_EQ(QeMutexWait(reinterpret_cast<BlkMutexTag *>(notAMutex), 0), QE_ERR_BAD_HANDLE);
  EXPECT_EQ(UnixMtxGetFlag(reinterpret_cast<BlkMutexTag *>(notAMutex), &created), QE_ERR_BAD_HANDLE);
}

TEST_F(NamedMutexTest, NamelessMutexIsProcessLocalAndRecursive) {
  BlkMutexTag *h = nullptr;
  // Starts at 7 so that the 0 must have been written: a nameless mutex does not report itself as
  // created, although it is new.
  u32 created = 7;
  ASSERT_EQ(QeMutexCreateEx(nullptr, &created, &h), QE_OK);
  EXPECT_EQ(created, 0u);
  ASSERT_EQ(QeMutexWait(h, 0xFFFFFFFF), QE_OK);
  ASSERT_EQ(QeMutexWait(h, 0), QE_OK);
  u32 other = 0;
  std::thread([&] { other = QeMutexWait(h, 0); }).join();
  EXPECT_EQ(other, QE_ERR_TIMEOUT);
  EXPECT_EQ(QeMutexRelease(h), QE_OK);
  EXPECT_EQ(QeMutexRelease(h), QE_OK);
  EXPECT_EQ(QeMutexDestroy(h), QE_OK);
}

// Runs without the fixture, as computing a key needs no library start-up.
TEST(NamedMutexNames, KeyHashesTypePrefixAndName) {
  // h = h * 131 + byte over "e." then the name, kept to 31 bits.
  u64 h = 0;
  // Traced for "e.ab": 101, then 101 * 131 + 46 = 13277, then 1739384, then 227859402. That is
  // below 2^31, so the mask leaves it as it is.
  for (char c : std::string("e.ab")) h = h * 131 + static_cast<u8>(c);
  EXPECT_EQ(UnixName2Key(2, "ab"), static_cast<u32>(h & 0x7FFFFFFF));
  EXPECT_NE(UnixName2Key(1, "ab"), UnixName2Key(2, "ab"));
  // A missing or empty name gives 0 and not the hash of the prefix alone, which would be 13277.
  EXPECT_EQ(UnixName2Key(2, ""), 0u);
  EXPECT_EQ(UnixName2Key(2, nullptr), 0u);
}

}  // namespace
