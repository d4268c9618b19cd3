/*
 * Drives the exported key functions through the real facade, with a fake token and a fake user
 * interface below it. A test fills the fixture's script with token answers, calls an export, and
 * then checks the return code, the output buffers, and the commands and alerts that were recorded.
 * Failure codes differ by function: 0xFFF0 for many, -1 for the key type and the certificate
 * count, 0 for certificate info and service state. Further tests cover calls made while the mutex
 * is held, and a facade that cannot be created.
 */
#include "vemora/exports/key_helper_exports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/temp_folder.h"
#include "tests/vemora/facade/fake_token_operations.h"
#include "tests/vemora/facade/facade_under_test.h"
#include "tests/vemora/facade/recording_ui.h"
#include "vemora/exports/locks.h"
#include "vemora/facade/ukey_manager.h"

namespace vemora {
namespace {

using testing::FakeTokenOperations;
using testing::RecordingUi;
using testing::TokenScript;

// Builds a 132-byte container record, zero but for its first three bytes: the in-use flag and two
// key numbers, where 0 means no key.
ByteString containerRecord(u8 inUse, u8 first, u8 second) {
  ByteString record(static_cast<u8>(0), 132);
  record.setAt(0, inUse);
  record.setAt(1, first);
  record.setAt(2, second);
  return record;
}

class ExportsTest : public ::testing::Test {
 protected:
  // The lock and port folders live in one temporary folder that goes with the suite.
  static void SetUpTestSuite() {
    folders_ = std::make_unique<talv::testing::TempFolder>();
    // The path names no file, so the values set here through the environment are the ones that
    // count. The short lock timeout keeps a blocked take from stalling the suite.
    setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
    setenv("VEMO_LOCK_DIR", (*folders_ / "locks").c_str(), 1);
    setenv("VEMO_LOCK_TIMEOUT_MS", "200", 1);
    std::filesystem::create_directory(*folders_ / "port");
    setenv("VEMO_PORT_DIR", (*folders_ / "port").c_str(), 1);
  }
  static void TearDownTestSuite() { folders_.reset(); }
  static inline std::unique_ptr<talv::testing::TempFolder> folders_;
  void SetUp() override {
    // The factory captures the fixture, so the fake works on script_ itself: a test can change
    // answers between calls and read the counters afterwards. The facade must therefore be gone
    // before the fixture is, which TearDown sees to.
    ui_ = testing::InstallFacade([this] { return std::make_unique<FakeTokenOperations>(script_); });
  }
  void TearDown() override { testing::UninstallFacade(); }
  TokenScript script_;
  std::shared_ptr<RecordingUi> ui_;
};

TEST_F(ExportsTest, TokenNameReadsTheLabelAndEndsTheSession) {
  char label[256];
  // Filler without a terminator, so the string comparison proves that the call ended the text
  // itself.
  std::memset(label, 'x', sizeof label);
  ASSERT_EQ(0, GetTokenName(label));
  EXPECT_STREQ("My key", label);
  EXPECT_FALSE(script_.session) << "the session ends with the disconnect";
  script_.label = "";
  ASSERT_EQ(0, GetTokenName(label));
  EXPECT_STREQ("", label);
  script_.listed = false;
  EXPECT_EQ(0xFFF0, GetTokenName(label));
  EXPECT_EQ(0xFFF0, GetTokenName(nullptr));
}

TEST_F(ExportsTest, FailedListingConnectsNothing) {
  script_.listed = false;
  char label[256];
  EXPECT_EQ(0xFFF0, GetTokenName(label));
  EXPECT_EQ(0u, script_.count("connect"));
  // The same failure stops the renaming before anything reaches the token: no label is written.
  EXPECT_EQ(0xFFF0, SetTokenName("name", "12345678"));
  EXPECT_EQ(0u, script_.count("write-label"));
}

TEST_F(ExportsTest, CertificateCountFromContainerRecords) {
  // The count is of nonzero key numbers in records that are in use. In the last row 6 and 5 give
  // two, the unused record none, 0 and 7 one, and the one-byte record is too short to count: 3 in
  // all.
  struct Case { std::vector<ByteString> records; int count; } cases[] = {
      {{}, 0},
      {{containerRecord(0, 1, 2), containerRecord(1, 0, 0)}, 0},
      {{containerRecord(1, 6, 5), containerRecord(0, 1, 2), containerRecord(1, 0, 7), ByteString("\x01")}, 3},
  };
  for (auto &c : cases) {
    script_.records = c.records;
    EXPECT_EQ(c.count, GetCertCount());
  }
  // A failed connection answers -1, which keeps it apart from a token with 0 certificates.
  script_.connectResult = 0x6A82;
  EXPECT_EQ(-1, GetCertCount());
}

TEST_F(ExportsTest, CertificateInfoAnswersZeroOnEveryFailure) {
  script_.records = {containerRecord(1, 6, 5)};
  char texts[5][256];
  std::memset(texts, 'q', sizeof texts);
  // One record with two key numbers makes two entries, 0 and 1, so 2 is the first index past the
  // end. Bad indexes are refused before a certificate is read, as the zero counters below show.
  for (int index : {-1, 2, 100}) EXPECT_EQ(0, GetCertInfo(index, texts[0], texts[1], texts[2], texts[3], texts[4])) << index;
  EXPECT_EQ(0u, script_.count("cert-5") + script_.count("cert-6"));
  // The certificate is read (key number of entry 1 is 6), but no texts can be made of it yet.
  EXPECT_EQ(0, GetCertInfo(1, texts[0], texts[1], texts[2], texts[3], texts[4]));
  // The record holds 6 before 5, yet index 1 reads key 6: the second number of a record is listed
  // ahead of the first.
  EXPECT_EQ(1u, script_.count("cert-6"));
  EXPECT_EQ('q', texts[0][0]) << "nothing written on failure";
  EXPECT_EQ(0, GetCertInfo(0, nullptr, texts[1], texts[2], texts[3], texts[4]));
}

TEST_F(ExportsTest, SerialNumbers) {
  char serial[256];
  ASSERT_EQ(0, GetUkeySN(serial));
  EXPECT_STREQ("0123456789ABCDEF", serial);
  ASSERT_EQ(0, GetUkeySNFromGetKeyType(serial));
  EXPECT_STREQ("0123456789ABCDEF", serial);
  // A serial number of the wrong length fails in both functions and is not passed on cut or
  // padded.
  script_.serial = "short";
  EXPECT_EQ(0xFFF0, GetUkeySN(serial));
  EXPECT_EQ(0xFFF0, GetUkeySNFromGetKeyType(serial));
}

TEST_F(ExportsTest, SetTokenNameVerifiesThePinFirst) {
  // The code stays set for the whole test, but the fake answers it for the wrong PIN; the later
  // calls with 12345678 succeed without a reset.
  script_.verifyResult = 0x30C9;
  EXPECT_EQ(0xFFF0, SetTokenName("new name", "wrong"));
  EXPECT_EQ(0u, script_.count("write-label"));
  // The session is closed on the failure path too, so a wrong PIN leaves no connection open.
  EXPECT_EQ(1u, script_.count("disconnect"));
  EXPECT_EQ(0, SetTokenName("new name", "12345678"));
  EXPECT_EQ("new name", script_.writtenLabel);
  EXPECT_EQ(0xFFF0, SetTokenName(std::string(33, 'n').c_str(), "12345678")) << "longer than the token holds";
  EXPECT_EQ(0, SetTokenName(std::string(32, 'n').c_str(), "12345678"));
  EXPECT_EQ(0xFFF0, SetTokenName(nullptr, "12345678"));
  EXPECT_TRUE(ui_->alerts.empty());
}

TEST_F(ExportsTest, ChangePinRuleAndLockedToken) {
  int tries = 99;
  // A new PIN has 8 to 20 ASCII letters or digits. These break the rule with 7 characters, with
  // 21, with a punctuation mark and with a space.
  for (const char *pin : {"1234567", "123456789012345678901", "1234567!", "abcd efgh"}) {
    EXPECT_EQ(0xFFF0, ChangePIN("12345678", pin, &tries)) << pin;
  }
  ASSERT_EQ(4u, ui_->alerts.size());
  for (auto &alert : ui_->alerts) EXPECT_EQ(kAlertPinRule, alert);
  EXPECT_TRUE(ui_->windows.empty());
  // The rule is checked before the token is asked, so the caller's tries value is untouched.
  EXPECT_EQ(99, tries);

  ui_->alerts.clear();
  // A negative entry stands for an error while asking for the tries left. A token that is already
  // locked gives 0 tries and one alert, and the window is not opened.
  script_.pinTries = {-VM_ERR_PIN_LOCKED};
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdEFGH", &tries));
  EXPECT_EQ(0, tries);
  ASSERT_EQ(1u, ui_->alerts.size());
  EXPECT_EQ(kAlertPinLocked, ui_->alerts[0]);
  EXPECT_TRUE(ui_->windows.empty());
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdEFGH", nullptr)) << "a null tries-left pointer is ignored";
}

TEST_F(ExportsTest, ChangePinThroughTheWindow) {
  // The tries are asked before the window opens and again after the change. In row three 0x30C5
  // leaves 5 tries and raises no alert. In the last row the change uses up the final try: the
  // locked alert appears and the caller's value keeps its initial -7.
  struct Case { const char *newPin; int changeResult; std::vector<int> tries; int result; int triesLeft; size_t alerts; } cases[] = {
      {"abcdefgh", VM_OK, {10, 10}, 0, 10, 0},
      {"A1b2C3d4E5f6G7h8I9j0", VM_OK, {10}, 0, 10, 0},
      {"abcdefgh", 0x30C5, {10, 5}, 0xFFF0, 5, 0},
      {"abcdefgh", VM_ERR_PIN_LOCKED, {1, -VM_ERR_PIN_LOCKED}, 0xFFF0, -7, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.changeResult);
    script_.changeResult = c.changeResult;
    script_.pinTries = c.tries;
    // Rewinds the list of scripted tries, which would otherwise continue where the previous case
    // stopped.
    script_.triesAsked = 0;
    ui_->alerts.clear();
    ui_->windows.clear();
    int tries = -7;
    EXPECT_EQ(c.result, ChangePIN("12345678", c.newPin, &tries));
    EXPECT_EQ(c.triesLeft, tries);
    EXPECT_EQ(c.alerts, ui_->alerts.size());
    ASSERT_EQ(1u, ui_->windows.size());
    const PinWindowRequest &window = ui_->windows[0];
    EXPECT_EQ("tipDisplay", window.nibName);
    EXPECT_EQ("修改银钥匣密码", window.title);
    EXPECT_EQ(802, window.position.width);
    ASSERT_EQ(2u, window.params.size());
    EXPECT_TRUE(window.params[0] == "12345678");
    EXPECT_TRUE(window.params[1] == c.newPin);
  }
  // Without a window the call fails, and the unchanged counter proves that no change command was
  // sent.
  ui_->windowAvailable = false;
  script_.triesAsked = 0;
  size_t changes = script_.count("change");
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdefgh", nullptr)) << "no window: no PIN command";
  EXPECT_EQ(changes, script_.count("change"));
}

TEST_F(ExportsTest, VerifyPinAlerts) {
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  ByteString names;
  int count = 0;
  ASSERT_TRUE(manager->enumDevices(names, &count));
  ASSERT_EQ(0, manager->connectDevice(names));
  // The last hex digit of the code is the number of tries left: 0x30C3 puts a 3 into the alert
  // text.
  script_.verifyResult = 0x30C3;
  EXPECT_EQ(0xFFF0, manager->verifyPin("wrong"));
  ASSERT_EQ(1u, ui_->alerts.size());
  EXPECT_EQ("银钥匣密码错误，请重新输入。\r\n再输错3次，银钥匣将被锁定。", ui_->alerts[0]);
  EXPECT_EQ(0, manager->verifyPin("12345678"));
  manager->disconnectDevice();
  EXPECT_FALSE(manager->isSessionValid(0));
  EXPECT_EQ(0xFFF0, manager->verifyPin("12345678")) << "no session after the disconnect";
  // Both refusals are about arguments: the mode value 2, and mode 1 with one PIN where the old and
  // the new one are needed.
  EXPECT_EQ(VM_ERR_ARGUMENT, manager->changePinMode(2, {ByteString("a"), ByteString("b")}));
  EXPECT_EQ(VM_ERR_ARGUMENT, manager->changePinMode(1, {ByteString("a")}));
}

TEST_F(ExportsTest, BusyGetKeyTypeAnswersTheLastValue) {
  script_.keyType = 1;
  EXPECT_EQ(1, GetKeyType());
  // The first promise tells the test that the other thread is inside its enumeration and holds the
  // mutex; the second lets that thread go on. No sleeps are needed, and the order is fixed.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  script_.onEnumerate = [&] {
    inside.set_value();
    released.wait();
  };
  std::thread busy([] {
    char label[256];
    GetTokenName(label);
  });
  inside.get_future().wait();
  // The token's answer changes while the mutex is held, so getting 1 below can come only from the
  // value stored by the first call.
  script_.keyType = 0;
  EXPECT_EQ(1, GetKeyType()) << "the mutex is held: the cached value";
  release.set_value();
  busy.join();
  // The hook has to go before further calls: setting the same promise a second time would throw.
  script_.onEnumerate = nullptr;
  EXPECT_EQ(0, GetKeyType());
  script_.keyType = -1;
  EXPECT_EQ(-1, GetKeyType());
  // The -1 from the call above has replaced the stored 0, so a failure is remembered just like a
  // valid type.
  threadlock();
  EXPECT_EQ(-1, GetKeyType()) << "a stored -1 is answered while busy";
  threadunlock();
}

TEST_F(ExportsTest, KeyTypeWorkOnTheWorkerMayCallTheSerialWorker) {
  // The device probe runs on the worker and reads the serial number through the facade: no deadlock.
  std::string serial;
  // The hook returns 1 only if the nested serial call succeeds, so the key type checked below also
  // proves that call. A deadlock would show as a hanging test.
  script_.onKeyType = [&] {
    char sn[256] = {};
    int rc = GetUkeySNFromGetKeyTypeFunc(sn);
    serial = sn;
    return rc == 0 ? 1 : -1;
  };
  EXPECT_EQ(1, GetKeyType());
  EXPECT_EQ("0123456789ABCDEF", serial);
}

TEST_F(ExportsTest, ServiceState) {
  EXPECT_EQ(1, JudgeServiceState());
  script_.service = false;
  EXPECT_EQ(0, JudgeServiceState());
}

TEST_F(ExportsTest, WithoutFacadeEveryExportFails) {
  // Passing true drops the current manager, so the next export has to create one and meets the
  // factory that returns null.
  VMUkeyManager::sharedManager(true);
  VMUkeyManager::setOperationsFactory([] { return std::unique_ptr<TokenOperations>(); });
  char a[256], b[256], c[256], d[256], e[256];
  int tries = 3;
  EXPECT_EQ(-1, GetKeyType());
  EXPECT_EQ(0xFFF0, GetTokenName(a));
  EXPECT_EQ(0xFFF0, SetTokenName("x", "12345678"));
  EXPECT_EQ(-1, GetCertCount());
  EXPECT_EQ(0, GetCertInfo(0, a, b, c, d, e)) << "never -1, which reads as success";
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdefgh", &tries));
  EXPECT_EQ(0, JudgeServiceState());
  EXPECT_EQ(0xFFF0, GetUkeySN(a));
  EXPECT_EQ(0xFFF0, GetUkeySNFromGetKeyType(a));
  EXPECT_EQ(3, tries);
  // Creation is tried again on the next call.
  VMUkeyManager::setOperationsFactory([this] { return std::make_unique<FakeTokenOperations>(script_); });
  EXPECT_EQ(0, GetTokenName(a));
}

TEST(ExportsWithoutToken, DefaultOperationsAnswerAsAFailedConnection) {
  talv::testing::TempFolder noService;
  // An empty port folder stands for a machine where the monitor service is not running.
  setenv("VEMO_PORT_DIR", noService.path().c_str(), 1);
  VMUkeyManager::sharedManager(true);
  char a[256], b[256], c[256], d[256], e[256];
  int tries = 3;
  EXPECT_EQ(-1, GetKeyType());
  EXPECT_EQ(0xFFF0, GetTokenName(a));
  EXPECT_EQ(-1, GetCertCount());
  EXPECT_EQ(0, GetCertInfo(0, a, b, c, d, e));
  EXPECT_EQ(0xFFF0, ChangePIN("12345678", "abcdefgh", &tries));
  EXPECT_EQ(0xFFF0, SetTokenName("x", "12345678"));
  EXPECT_EQ(0, JudgeServiceState()) << "no monitor service";
  // Drops the manager made here, so a later test starts with one of its own.
  VMUkeyManager::sharedManager(true);
}

}  // namespace
}  // namespace vemora
