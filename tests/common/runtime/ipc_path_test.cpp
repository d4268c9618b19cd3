// Where the per-user IPC folder lives when the session has no runtime folder.
#include "common/runtime/ipc_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/scoped_env.h"

namespace {

using talv::testing::ScopedEnv;

class IpcFolderWithoutRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/talvtest.home.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv cache_{"XDG_CACHE_HOME", nullptr};
};

// Another user could make a folder of a fixed name in /tmp first and so block every named object: the
// folder goes to the user's own cache folder instead.
TEST_F(IpcFolderWithoutRuntimeFolder, IsInTheUsersCacheFolder) {
  ScopedEnv home("HOME", home_.c_str());
  EXPECT_EQ(qe::ipc::IpcFolder(), home_ + "/.cache/com.qelvu.ipc/");
  struct stat st;
  ASSERT_EQ(stat((home_ + "/.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home_ + "/.cache/com.qelvu.ipc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string cache = home_ + "/elsewhere";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  ScopedEnv xdgCache("XDG_CACHE_HOME", cache.c_str());
  EXPECT_EQ(qe::ipc::IpcFolder(), cache + "/com.qelvu.ipc/");
  char path[qe::ipc::kPathBufferSize];
  ASSERT_TRUE(qe::ipc::FileName2Path("x", QE_IPC_TYPE_MUTEX, path, sizeof path));
  EXPECT_EQ(std::string(path), cache + "/com.qelvu.ipc/mtx.x");
}

// A cache folder that others may write to is refused: there is then no folder and no named object.
TEST_F(IpcFolderWithoutRuntimeFolder, FolderWritableByOthersIsRefused) {
  ScopedEnv home("HOME", home_.c_str());
  ASSERT_EQ(chmod(home_.c_str(), 0777), 0);
  EXPECT_EQ(qe::ipc::IpcFolder(), "");
  char path[qe::ipc::kPathBufferSize];
  EXPECT_FALSE(qe::ipc::FileName2Path("x", QE_IPC_TYPE_MUTEX, path, sizeof path));

  ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
  ScopedEnv xdgCache("XDG_CACHE_HOME", "/tmp");
  EXPECT_EQ(qe::ipc::IpcFolder(), "");
}

}  // namespace
