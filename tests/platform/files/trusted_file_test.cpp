// The trusted-file rule the three key libraries read their settings and trust anchors by.
#include "platform/files/trusted_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using talv::files::ReadTrustedFile;
using talv::files::TrustedRead;

class TrustedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talv-trusted-file.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Write(const std::string &name, const std::string &text, mode_t mode) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string folder_;
};

TEST_F(TrustedFileTest, OnlyAPrivateRegularFileOfThisUserIsRead) {
  const std::string secret = "so_key = 0011\n";
  const std::string good = Write("good", secret, 0600);
  const std::string link = folder_ + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    TrustedRead expected;
  } cases[] = {
      {good, TrustedRead::Read},
      {Write("readable", secret, 0644), TrustedRead::Read},
      {Write("group-writable", secret, 0620), TrustedRead::Refused},
      {Write("world-writable", secret, 0602), TrustedRead::Refused},
      {Write("too-large", std::string(talv::files::kLargestTrustedFile + 1, 'x'), 0600), TrustedRead::Refused},
      {folder_, TrustedRead::Refused},  // a folder is no regular file
      {link, TrustedRead::Missing},     // a link in the file's place is not followed
      {folder_ + "/absent", TrustedRead::Missing},
  };
  for (const Case &c : cases) {
    std::string content = "left over";
    EXPECT_EQ(ReadTrustedFile(c.path, &content), c.expected) << c.path;
    EXPECT_EQ(content, c.expected == TrustedRead::Read ? secret : std::string()) << c.path;
  }
}

}  // namespace
