/*
 * Tests DriversInstalled against a made-up file tree. The fixture creates a temporary root, points
 * VEMO_DRIVERS_ROOT at it, and lets tests add the program file and an Info.plist before they make
 * the call. The result says whether the tool was found, and the caller's 64-byte buffer receives
 * its version.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "vemora/exports/key_helper_exports.h"

namespace {

namespace fs = std::filesystem;

class DriversInstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into the template, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vemora-apps-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("VEMO_DRIVERS_ROOT", folder_.c_str(), 1);
    // The filler shows whether the buffer was written. It has no terminator, so a string
    // comparison passes only after the call has stored one.
    std::memset(version_, '#', sizeof version_);
  }
  void TearDown() override {
    unsetenv("VEMO_DRIVERS_ROOT");
    fs::remove_all(folder_);
  }
  // The tool's program, where Orvessa starts it.
  void installProgram() {
    fs::create_directories(folder_ + "/opt/TALVVEMOKeyTool");
    std::ofstream(folder_ + "/opt/TALVVEMOKeyTool/TALVVEMOKeyTool") << "program";
  }
  // Creates the program as well, since a plist without it does not count as an installed tool.
  void writePlist(const std::string &content) {
    installProgram();
    fs::create_directories(folder_ + "/opt/TALVVEMOKeyTool/Contents");
    std::ofstream(folder_ + "/opt/TALVVEMOKeyTool/Contents/Info.plist") << content;
  }
  std::string folder_;
  char version_[64];
};

TEST_F(DriversInstalledTest, MissingToolLeavesTheBufferUntouched) {
  EXPECT_EQ(0, DriversInstalled(version_));
  EXPECT_EQ('#', version_[0]);
}

TEST_F(DriversInstalledTest, ToolWithoutInfoPlistAnswersAnEmptyVersion) {
  installProgram();
  EXPECT_EQ(1, DriversInstalled(version_));
  EXPECT_STREQ("", version_);
}

// One installed tool satisfies both the library and Orvessa: the folder alone, or the bundle of the other
// platform, is no tool.
TEST_F(DriversInstalledTest, TheToolIsItsProgramWhereOrvessaStartsIt) {
  // Both Contents folders exist here but neither has a program beside it, so the answer is 0 and
  // the buffer keeps its filler.
  fs::create_directories(folder_ + "/opt/TALVVEMOKeyTool/Contents");
  fs::create_directories(folder_ + "/Applications/TALVVEMOKeyTool.app/Contents");
  EXPECT_EQ(0, DriversInstalled(version_));
  EXPECT_EQ('#', version_[0]);
}

TEST_F(DriversInstalledTest, VersionFromTheInfoPlist) {
  // A version of 100 characters is cut to 63, which leaves the last of the 64 bytes for the
  // terminator.
  struct Case { std::string value, expected; } cases[] = {
      {"3.0.12", "3.0.12"}, {std::string(100, '9'), std::string(63, '9')}};
  for (auto &c : cases) {
    writePlist("<plist><dict><key>CFBundleShortVersionString</key><string>" + c.value + "</string></dict></plist>");
    std::memset(version_, '#', sizeof version_);
    EXPECT_EQ(1, DriversInstalled(version_));
    EXPECT_EQ(c.expected, std::string(version_));
  }
  // Null is accepted for the version: the tool is still reported as installed.
  EXPECT_EQ(1, DriversInstalled(nullptr));
}

}  // namespace
