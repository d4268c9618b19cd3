// Several copies of the library in one process must share one registry of open IPC files: record locks
// belong to the process, so a second descriptor on the same file would drop the first one's locks when it
// is closed.
#include "common/runtime/ipc_registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/runtime/ipc_path.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/ipc_fork.h"

namespace {

using qe::testing::UniqueName;

// Descriptors of this process open on `path`.
int OpenDescriptors(const std::string &path) {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) ++n;
  }
  return n;
}

// A second copy of the shared library, loaded from its own path.
class LibraryCopy {
 public:
  LibraryCopy() {
    dir_ = "/tmp/talvtest.copy." + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    const std::string path = dir_ + "/libtalvHelper.so";
    std::filesystem::copy_file(std::string(TALV_BINARY_DIR) + "/libtalvHelper.so", path,
                               std::filesystem::copy_options::overwrite_existing);
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~LibraryCopy() {
    if (handle_ != nullptr) dlclose(handle_);
    std::filesystem::remove_all(dir_);
  }
  template <typename F>
  F *Get(const char *name) {
    return handle_ == nullptr ? nullptr : reinterpret_cast<F *>(dlsym(handle_, name));
  }

 private:
  std::string dir_;
  void *handle_ = nullptr;
};

TEST(IpcRegistry, CopiesOfTheLibraryInOneProcessShareOpenFiles) {
  LibraryCopy copy;
  auto *copyInit = copy.Get<u32()>("QeCommonLibInit");
  auto *copyRelease = copy.Get<u32()>("QeCommonLibRelease");
  auto *copyCreate = copy.Get<u32(const char *, u32 *, BlkMutexTag **)>("QeMutexCreateEx");
  auto *copyDestroy = copy.Get<u32(BlkMutexTag *)>("QeMutexDestroy");
  ASSERT_TRUE(copyInit && copyRelease && copyCreate && copyDestroy) << dlerror();
  ASSERT_NE(reinterpret_cast<void *>(copyInit), reinterpret_cast<void *>(&QeCommonLibInit)) << "a separate copy";

  ASSERT_EQ(QeCommonLibInit(), QE_OK);
  ASSERT_EQ(copyInit(), QE_OK);
  const std::string name = UniqueName("mtx.copies");
  char path[qe::ipc::kPathBufferSize];
  ASSERT_TRUE(qe::ipc::FileName2Path(name.c_str(), QE_IPC_TYPE_MUTEX, path, sizeof path));

  BlkMutexTag *ours = nullptr, *theirs = nullptr;
  u32 created = 0;
  ASSERT_EQ(QeMutexCreateEx(name.c_str(), &created, &ours), QE_OK);
  EXPECT_EQ(created, 1u);
  ASSERT_EQ(copyCreate(name.c_str(), &created, &theirs), QE_OK);
  EXPECT_EQ(created, 0u) << "the other copy found the file open in this process";
  EXPECT_EQ(OpenDescriptors(path), 1);

  EXPECT_EQ(copyDestroy(theirs), QE_OK);
  EXPECT_EQ(OpenDescriptors(path), 1) << "still open for our handle";
  EXPECT_EQ(QeMutexDestroy(ours), QE_OK);
  EXPECT_EQ(OpenDescriptors(path), 0);

  EXPECT_EQ(copyRelease(), QE_OK);
  EXPECT_EQ(QeCommonLibRelease(), QE_OK);
}

}  // namespace
