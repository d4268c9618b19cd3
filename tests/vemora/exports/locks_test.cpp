/*
 * Tests the token lock between processes and within one. A helper class forks a child that takes
 * the lock and reports over a pipe, so the parent can check waiting, handing over, and the death
 * of a holder. The fixture gives its tests a private lock folder and a 50 ms bound, and keeps the
 * id from Lock_Initialize. That id is a file descriptor, which the teardown closes. The last test
 * runs without the fixture, because it needs the default folder and not the one set through the
 * environment.
 */
#include "vemora/exports/locks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

// A child process that takes the token lock, reports it on a pipe, and gives it back when the parent
// writes a byte (or never, when it is killed first).
class LockHolder {
 public:
  LockHolder() {
    // One pipe per direction: the child reports on the first and waits on the second.
    int ready[2], release[2];
    EXPECT_EQ(0, pipe(ready));
    EXPECT_EQ(0, pipe(release));
    pid_ = fork();
    if (pid_ == 0) {
      int id = -1;
      char byte = Lock_Initialize(id) && Lock_Use(id) ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);
      Lock_Unuse(id);
      // Leaves without running exit handlers or destructors, which the child inherited from the
      // test program and which belong to the parent.
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    // Blocks until the child has reported, so a test that has constructed a holder knows that the
    // lock is taken and needs no sleep.
    EXPECT_EQ(1, read(ready[0], &byte, 1));
    EXPECT_EQ('y', byte);
    close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() {
    close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  void giveBack() { (void)!write(release_, "x", 1); }
  void kill() {
    ::kill(pid_, SIGKILL);
    // Waits until the child has really ended, so its descriptors are closed and the lock is free
    // when this returns.
    waitpid(pid_, nullptr, 0);
    // Tells the destructor that there is no child left to wait for.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class TokenLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemora-tokenlock-XXXXXX";
    folder_ = mkdtemp(tmpl);
    // The folder does not exist at this point, so Lock_Initialize has to create it.
    setenv("VEMO_LOCK_DIR", (folder_ + "/locks").c_str(), 1);
    setenv("VEMO_LOCK_TIMEOUT_MS", "50", 1);
    ASSERT_TRUE(Lock_Initialize(id_));
  }
  void TearDown() override {
    close(id_);
    std::filesystem::remove_all(folder_);
  }
  std::string folder_;
  int id_ = -1;
};

TEST_F(TokenLockTest, AKilledHolderFreesTheLock) {
  LockHolder holder;
  EXPECT_FALSE(Lock_Use(id_)) << "another process holds it: the take ends at its bound";
  holder.kill();
  EXPECT_TRUE(Lock_Use(id_));
  EXPECT_TRUE(Lock_Unuse(id_));
}

TEST_F(TokenLockTest, ASecondProcessWaitsUntilTheFirstGivesItBack) {
  LockHolder holder;
  // The fixture's 50 ms could run out on a busy machine before the child gets to run.
  setenv("VEMO_LOCK_TIMEOUT_MS", "10000", 1);  // a bound, not a wait: the holder gives it back at once
  holder.giveBack();
  EXPECT_TRUE(Lock_Use(id_));
  Lock_Unuse(id_);
}

TEST_F(TokenLockTest, GuardsAndNoLock) {
  {
    LockGuard guard(id_);
    EXPECT_TRUE(guard.holds());
    // A guard whose take failed still goes through its destructor. The lock is free after the
    // block, as the next guard shows.
    LockGuard second(id_);
    EXPECT_FALSE(second.holds()) << "not recursive: a second take in the process waits and ends at its bound";
  }
  LockGuard again(id_);
  EXPECT_TRUE(again.holds());
  LockGuard none(-1);
  EXPECT_FALSE(none.holds());
  // For the id -1, taking and finalizing fail, but giving back succeeds: there is nothing to
  // release.
  EXPECT_FALSE(Lock_Use(-1));
  EXPECT_TRUE(Lock_Unuse(-1));
  EXPECT_FALSE(Lock_Finalize(-1));
  EXPECT_TRUE(Lock_Finalize(id_));
}

TEST_F(TokenLockTest, FolderOfOthersIsRefused) {
  std::string open = folder_ + "/open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0777));
  // mkdir applies the umask, so a typical 022 would turn 0777 into 0755. The explicit chmod makes
  // the folder writable for others, which is what must be refused.
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  setenv("VEMO_LOCK_DIR", open.c_str(), 1);
  // Starts at a value other than -1 to show that a refused call overwrites the caller's id.
  int id = 5;
  EXPECT_FALSE(Lock_Initialize(id));
  EXPECT_EQ(-1, id);
  int copied = 7;
  EXPECT_TRUE(LockGuard::copeLockGuard(true, copied));
  EXPECT_EQ(7, copied);
}

// Without a runtime folder the lock folder is made in the user's cache folder, private, even when the cache
// folder itself does not exist yet.
TEST(TokenLockFolderTest, WithoutARuntimeFolderTheCacheHoldsTheLock) {
  char tmpl[] = "/tmp/vemora-home-XXXXXX";
  std::string home = mkdtemp(tmpl);
  // The environment belongs to the whole process, so the old values are kept for the tests that
  // follow. An empty text here means that the variable was unset or empty.
  std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
  // An earlier test may have left this set, and it would name the folder directly instead of
  // letting the fallback choose one.
  unsetenv("VEMO_LOCK_DIR");
  setenv("HOME", home.c_str(), 1);
  int id = -1;
  EXPECT_TRUE(Lock_Initialize(id));
  EXPECT_TRUE(Lock_Use(id));
  EXPECT_TRUE(Lock_Unuse(id));
  struct stat st {};
  ASSERT_EQ(0, stat((home + "/.cache/vemora").c_str(), &st));
  // The mask removes the file type bits from st_mode and leaves the permissions. The parent .cache
  // folder is checked as well, since it had to be created too.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((home + "/.cache").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  if (id != -1) close(id);
  setenv("HOME", oldHome.c_str(), 1);
  if (!runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (!cache.empty()) setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
