// ChangePIN through the whole library stack (facade, token operations, secure channel, monitor client and
// socket) against the fake monitor and the token emulator, with a scripted PIN window in place of GTK.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"
#include "tests/vemora/facade/facade_under_test.h"
#include "tests/vemora/facade/recording_ui.h"
#include "vemora/exports/key_helper_exports.h"
#include "vemora/facade/ukey_manager.h"
#include "vemora/token/vm_token_operations.h"

namespace vemora {
namespace {

using talv::sim::vemora::EmulatedToken;
using talv::sim::vemora::EmulatedTokenConfig;
using talv::sim::vemora::FakeMonitor;
using testing::RecordingUi;

class ChangePinStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemora-pin-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
    setenv("VEMO_PORT_DIR", (folder_ + "/port").c_str(), 1);
    setenv("VEMO_LOCK_DIR", (folder_ + "/lock").c_str(), 1);
    setenv("VEMO_PIN_POLL_INTERVAL_MS", "1000", 1);
    setenv("VEMO_PIN_POLL_LIMIT_MS", "5000", 1);
    std::filesystem::create_directories(folder_ + "/port");
    ui_ = testing::InstallFacade([this] {
      return std::make_unique<VMTokenOperations>([this](std::chrono::milliseconds) { ++sleeps_; });
    });
  }
  void TearDown() override {
    testing::UninstallFacade();
    monitor_.reset();
    std::filesystem::remove_all(folder_);
  }
  void plug(EmulatedTokenConfig config = {}) {
    monitor_ = std::make_unique<FakeMonitor>(folder_ + "/port");
    token_ = std::make_shared<EmulatedToken>(config);
    monitor_->addToken("VEMO-A", token_);
    ASSERT_TRUE(monitor_->start());
  }

  std::string folder_;
  std::unique_ptr<FakeMonitor> monitor_;
  std::shared_ptr<EmulatedToken> token_;
  std::shared_ptr<RecordingUi> ui_;
  int sleeps_ = 0;
};

TEST_F(ChangePinStackTest, TheWindowChangesThePinAfterTheUserConfirmsOnTheToken) {
  EmulatedTokenConfig config;
  config.maxTries = 6;
  plug(config);
  token_->setConfirmPolls(2);
  int tries = -1;
  ASSERT_EQ(0, ChangePIN("12345678", "NewPin2024", &tries));
  EXPECT_EQ("NewPin2024", token_->userPin());
  EXPECT_EQ(6, tries);
  ASSERT_EQ(1u, ui_->windows.size());
  EXPECT_EQ("修改银钥匣密码", ui_->windows[0].title);
  EXPECT_NE(std::string::npos, ui_->windows[0].notice.find("•点击“确认”按键将进行银钥匣密码的修改；"));
  EXPECT_TRUE(ui_->windows[0].centred);
  EXPECT_EQ(2, sleeps_) << "the completion polls wait through the injected sleep";
  EXPECT_TRUE(ui_->alerts.empty());
}

TEST_F(ChangePinStackTest, RefusedChanges) {
  plug();
  int tries = -1;
  // The new PIN breaks the rule: an alert, no window, no PIN command.
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "short", &tries));
  EXPECT_EQ(std::vector<std::string>{kAlertPinRule}, ui_->alerts);
  EXPECT_TRUE(ui_->windows.empty());
  // A wrong old PIN uses up a try and reports what is left.
  EXPECT_EQ(0xFFF0, ChangePIN("00000000", "abcdefgh", &tries));
  EXPECT_EQ(9, tries);
  EXPECT_EQ("12345678", token_->userPin());
  // The user never answers on the token: the completion polls end at their limit and the change fails.
  token_->setConfirmPolls(-1);
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdefgh", &tries));
  EXPECT_EQ(4, sleeps_) << "five polls, a pause before each later one";
  // Without a window (no display) the change is refused before any PIN command.
  token_->setConfirmPolls(0);
  ui_->windowAvailable = false;
  token_->clearLog();
  std::string before = token_->userPin();
  EXPECT_EQ(0xFFF0, ChangePIN(before.c_str(), "Another99", &tries));
  for (const auto &header : token_->innerHeaders())
    EXPECT_FALSE(header.size() >= 2 && header[1] == 0x24) << "no PIN change command";
  EXPECT_EQ(before, token_->userPin());
}

TEST_F(ChangePinStackTest, ALockedPinIsReportedWithoutAWindow) {
  plug();
  token_->setTries(0);
  int tries = -1;
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdefgh", &tries));
  EXPECT_EQ(0, tries);
  EXPECT_EQ(std::vector<std::string>{kAlertPinLocked}, ui_->alerts);
  EXPECT_TRUE(ui_->windows.empty());
}

}  // namespace
}  // namespace vemora
