// The factory public keys anchor secure messaging: they are read only from a regular file of this user that
// group and others cannot write, as every settings file of the library.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "token/driver/drv_api.h"
#include "token/driver/secure_messaging.h"

namespace {

namespace fs = std::filesystem;

class FactoryKeysFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talv-factory-keys-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "factory_keys";
    std::ofstream(file_) << "# test keys\nrsa.0 " << std::string(256, 'A') << "\n";
  }
  void TearDown() override {
    unsetenv("TALV_FACTORY_KEYS");
    fs::remove_all(dir_);
  }
  static u32 Read(const fs::path &path) {
    setenv("TALV_FACTORY_KEYS", path.c_str(), 1);
    u8 key[128];
    u32 len = sizeof key;
    return GetFactoryPubKeyV3(0, 0, key, &len);
  }
  fs::path dir_, file_;
};

TEST_F(FactoryKeysFileTest, OnlyAFileOfOurOwnThatOthersCannotWriteIsRead) {
  struct Case {
    mode_t mode;
    u32 rc;
  } cases[] = {{0600, 0}, {0644, 0}, {0400, 0}, {0620, DRV_ERR_PARAM}, {0602, DRV_ERR_PARAM}, {0666, DRV_ERR_PARAM}};
  for (const Case &c : cases) {
    ASSERT_EQ(chmod(file_.c_str(), c.mode), 0);
    EXPECT_EQ(Read(file_), c.rc) << std::oct << c.mode;
  }
}

TEST_F(FactoryKeysFileTest, LinksAndFoldersAreNotRead) {
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  fs::create_symlink(file_, dir_ / "link");
  EXPECT_EQ(Read(dir_ / "link"), DRV_ERR_PARAM);
  EXPECT_EQ(Read(dir_), DRV_ERR_PARAM);
  EXPECT_EQ(Read(file_), 0u);
}

}  // namespace
