#include "app/core/self_update.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/desktop/origin_mark.h"
#include "tests/app/core/local_bank.h"

namespace orvessa {
namespace {

using talv::testing::readFile;
using talv::testing::TempFolder;

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bank.started()); }
  testing::LocalBank bank;
  TempFolder downloads;
  std::vector<std::string> opened;
  SelfUpdateContext context{bank.client(), {}, downloads / "Downloads",
                            [this](const std::string& file) {
                              opened.push_back(file);
                              return true;
                            }};
};

TEST_F(SelfUpdateTest, SavedMarkedAndHandedToTheDesktop) {
  bank.server().serve("/u/orvessa-2.0.deb", "the update");
  std::string remote = bank.server().url("/u/orvessa-2.0.deb");
  downloadUpdate(remote, context);
  std::filesystem::path saved = downloads / "Downloads" / "orvessa-2.0.deb";
  EXPECT_EQ(readFile(saved), "the update");
  EXPECT_EQ(opened, std::vector<std::string>{saved.string()});
  if (auto mark = talv::desktop::originMark(saved)) {
    EXPECT_EQ(*mark, remote);
  }
  bank.server().serve("/u/orvessa-2.0.deb", "a later update");
  downloadUpdate(remote, context);
  EXPECT_EQ(readFile(saved), "a later update");
}

TEST_F(SelfUpdateTest, ErrorPagesAndFailuresOpenNothing) {
  bank.server().serve("/u/missing.deb", std::string(500, 'e'), 404);
  downloadUpdate(bank.server().url("/u/missing.deb"), context);
  bank.server().stop();
  downloadUpdate("https://127.0.0.1:1/u/x.deb", context);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(std::filesystem::exists(downloads / "Downloads" / "missing.deb"));
}

TEST_F(SelfUpdateTest, UpdateSelfSavesMarksAndOpens) {
  bank.server().serve("/u/orvessa-3.0.deb", "the update");
  std::string address = bank.server().url("/u/orvessa-3.0.deb");
  ::testing::internal::CaptureStdout();
  UpdateSelf(address, context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("nserror"), std::string::npos);
  std::filesystem::path saved = downloads / "Downloads" / "orvessa-3.0.deb";
  EXPECT_EQ(readFile(saved), "the update");
  EXPECT_EQ(opened, std::vector<std::string>{saved.string()});
  if (auto mark = talv::desktop::originMark(saved)) {
    EXPECT_EQ(*mark, address);
  }
}

// A failure writes "nserror" with its code to standard output; nothing is saved or opened.
TEST_F(SelfUpdateTest, UpdateSelfFailuresWriteTheirCode) {
  bank.server().serve("/u/gone.deb", "not found", 404);
  std::string errorPage = bank.server().url("/u/gone.deb");
  testing::LocalBank stopped;
  stopped.server().stop();
  struct Case {
    std::string address;
    std::string written;
  } cases[] = {
      {errorPage, "nserror 404\n"},
      {stopped.server().url("/u/any.deb"), "nserror " + std::to_string(CURLE_COULDNT_CONNECT) + "\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    UpdateSelf(c.address, context);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written) << c.address;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(std::filesystem::exists(downloads / "Downloads" / "gone.deb"));
}

TEST(DownloadFileNameTest, OnlyAPlainName) {
  EXPECT_EQ(downloadFileName("orvessa.deb"), "orvessa.deb");
  EXPECT_EQ(downloadFileName("../../.bashrc"), ".bashrc");
  EXPECT_EQ(downloadFileName("a\\b.deb"), "b.deb");
  EXPECT_EQ(downloadFileName(""), "orvessa-update");
  EXPECT_EQ(downloadFileName(".."), "orvessa-update");
  EXPECT_EQ(downloadFileName("dir/"), "orvessa-update");
}

}  // namespace
}  // namespace orvessa
