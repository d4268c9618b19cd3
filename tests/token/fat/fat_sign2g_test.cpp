// Second-generation signing against the emulated token: the split of the message, and the wait for the
// button with press, refusal, time-out on the token, no answer at all and endless renewals (no-UI mode, as
// shipped), and with the UI on the tip shown through the UI request layer, pressed or cancelled.
#include "common/crypto/qe_hash.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/token/fat/fat_fixture.h"
#include "tests/token/fat/sign2g_request.h"
#include "token/fat/cos_commands.h"
#include "token/shared/ui_request.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"

using namespace talv::fat_testing;

namespace {

constexpr u16 kKeyFid = 0x9000;  // the prepared token's key pair 1
constexpr u32 kCardSm2 = 1, kCardSm3 = 6;

class FatSign2GTest : public FatCardTest {
 protected:
  void SetUp() override {
    FatCardTest::SetUp();
    UiMidInit(1, 0, nullptr);
    Plug(fc::testing::sharedReady(), false);
    u16 version = 0;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &version), 0u);
    ASSERT_EQ(emulator_->host().verifyUserPin("123456", emulator_->card().state().serial).sw, 0x9000);
    emulator_->card().engine().clearLog();
  }
  void TearDown() override {
    UiMidInit(1, 0, nullptr);
    FatCardTest::TearDown();
  }
  fc::testing::Answer Sign(size_t length, u32 *rc) {
    message_.assign(length, 0x61);
    BlkSign2GRequestTag request = Sm2WholeMessageRequest(message_);
    std::strcpy(request.text, "Pay 10.00 to TALV");
    u8 out[256];
    u32 len = sizeof out;
    *rc = gc_blkCustFunFat.Sign2GWithTip(kSlot, kKeyFid, kCardSm2, kCardSm3, &request, out, &len);
    return {fc::Bytes(out, out + (*rc == 0 ? len : 0)), 0};
  }
  size_t Count(const fc::Bytes &prefix) { return emulator_->Count(prefix); }
  fc::Button &button() { return emulator_->card().button(); }

  qe::testing::FakeClock clock_;
  qe::ScopedClock scoped_{clock_};
  fc::Bytes message_;
};

TEST_F(FatSign2GTest, TheUsersAnswerOnTheToken) {
  struct Case {
    const char *name;
    std::vector<fc::ButtonStep> steps;
    u32 rc;
  } cases[] = {
      {"pressed after three polls", {{3, fc::UserAction::Press, 0}}, 0},
      {"refused", {{1, fc::UserAction::Refuse, 0}}, FAT_ERR_USER_CANCEL},
      {"timed out on the token", {{0, fc::UserAction::TimeOut, 0}}, FAT_ERR_TOKEN_TIMEOUT},
      {"renewed once, then pressed", {{1, fc::UserAction::Renew, 0}, {1, fc::UserAction::Press, 0}}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    button().setMode(fc::Button::Mode::Manual);
    button().queue(c.steps);
    u32 rc = 0;
    fc::testing::Answer a = Sign(100, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) { EXPECT_EQ(a.data.size(), 64u); }  // r || s
  }
}

// Without a view too, a signature reads its UI configuration (the card's software setting is asked), and a
// configuration that cannot be read fails the signature before any signing command goes out.
TEST_F(FatSign2GTest, TheUiConfigurationIsReadWithoutAViewAndFailsTheSignatureWhenUnreadable) {
  button().setMode(fc::Button::Mode::Manual);
  button().queue({{1, fc::UserAction::Press, 0}});
  u32 rc = 1;
  Sign(100, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Count({0x80, 0x33, 0x00, 0x00, 0x03, 0xE1}), 1u) << "the software setting of the UI configuration";

  // The confirmation parameters still get the product configuration, the UI configuration no longer does.
  static int answers;
  answers = 1;
  qe::fat::SetProductConfigSource([](BlkFatProductCfgTag *out) -> u32 {
    return answers-- > 0 ? talv::fat_testing::ProductConfig(out) : 0xE0600777u;
  });
  emulator_->card().engine().clearLog();
  Sign(100, &rc);
  qe::fat::SetProductConfigSource(talv::fat_testing::ProductConfig);
  EXPECT_EQ(rc, 0xE0600777u);
  EXPECT_EQ(Count({0x80, 0x38}), 0u) << "no signing command";
}

TEST_F(FatSign2GTest, NoAnswerEndsAtTheDeadlineAndCancelsOnTheToken) {
  button().setMode(fc::Button::Mode::Manual);
  button().stayBusy();
  const u64 start = clock_.TickMilliseconds();
  u32 rc = 0;
  Sign(100, &rc);
  EXPECT_EQ(rc, 0xE060000Bu);
  EXPECT_GE(clock_.TickMilliseconds() - start, 60000u);
  EXPECT_LT(clock_.TickMilliseconds() - start, 61000u);
  EXPECT_EQ(Count({0x80, 0x38, 0x02, 0x00, 0x00}), 1u);
}

TEST_F(FatSign2GTest, EndlessRenewalsAreBounded) {
  button().setMode(fc::Button::Mode::Manual);
  for (int i = 0; i < 5000; ++i) button().queue({0, fc::UserAction::Renew, 0});
  const u64 start = clock_.TickMilliseconds();
  u32 rc = 0;
  Sign(100, &rc);
  EXPECT_EQ(rc, 0xE060000Bu);
  EXPECT_LE(clock_.TickMilliseconds() - start, 4 * 60000u + 1000);
}

// With the UI on, the tip goes through the UI request layer: shown with the signing's kind, text, time-out
// and deadline, ended on every path; a cancel in the view cancels on the token.
TEST_F(FatSign2GTest, WithTheUiOnTheTipIsShownAndEnded) {
  talv::ui_testing::ScriptedUiBackend backend;
  backend.SetOpenWaits(1000);
  UiMidInit(0, 0, nullptr);
  struct Case {
    const char *name;
    bool cancel, renew;
    u32 rc;
    size_t cancels;
  } cases[] = {{"pressed", false, false, 0, 0},
               {"renewed, then pressed", false, true, 0, 0},
               {"cancelled in the view", true, false, FAT_ERR_USER_CANCEL, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emulator_->card().engine().clearLog();
    const size_t seenBefore = backend.Seen().size();
    button().setMode(fc::Button::Mode::Manual);
    if (c.cancel) {
      talv::ui_testing::UiAnswer cancelled;
      cancelled.result = UI_RESULT_CANCELLED;
      backend.Queue(UI_KIND_CONFIRM_TIP, cancelled);
      button().stayBusy();
    } else if (c.renew) {
      button().queue({{1, fc::UserAction::Renew, 0}, {1, fc::UserAction::Press, 0}});
    } else {
      button().queue({{3, fc::UserAction::Press, 0}});
    }
    const u64 now = clock_.UnixMicroseconds() / 1000000;
    u32 rc = 0;
    fc::testing::Answer a = Sign(100, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) { EXPECT_EQ(a.data.size(), 64u); }
    EXPECT_EQ(Count({0x80, 0x38, 0x02, 0x00, 0x00}), c.cancels);
    std::vector<std::string> calls;
    const BlkUiRequestTag *shown = nullptr, *updated = nullptr;
    const std::vector<talv::ui_testing::UiSeen> seen = backend.Seen();
    for (size_t i = seenBefore; i < seen.size(); ++i) {
      calls.push_back(seen[i].call);
      if (seen[i].call == "show") shown = &seen[i].request;
      if (seen[i].call == "update") updated = &seen[i].request;
    }
    EXPECT_EQ(calls.front(), "prepare");
    EXPECT_EQ(calls.back(), "end");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->kind, 0x10004u);
    EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip), 1u);                   // second-generation signing
    EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip + 12), 1u);              // with a text
    EXPECT_STREQ(reinterpret_cast<const char *>(shown) + ui_offset::kTip + 16, "Pay 10.00 to TALV");
    EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip + 3100), 60u);          // the card's own time-out
    EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip + 8), static_cast<u32>((now + 60) * 1000));
    EXPECT_EQ(updated != nullptr, c.renew);  // a renewal on the token moves the shown deadline
  }
}

TEST_F(FatSign2GTest, LongMessagesAreSplit) {
  emulator_->card().os().confirm.sign = false;  // answers at once: no tip
  struct Case {
    size_t length;
    size_t first, middle, last;
  } cases[] = {
      {1888, 1, 0, 0},
      {1920, 0, 0, 1},          // with Za the first part holds 1888, the last 32
      {1888 + 2016 * 2 + 5, 0, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    emulator_->card().engine().clearLog();
    u32 rc = 0;
    fc::testing::Answer a = Sign(c.length, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(a.data.size(), 64u);
    EXPECT_EQ(Count({0x80, 0x38, 0x01}), c.first);
    EXPECT_EQ(Count({0x80, 0x38, 0x04}), 1 - c.first);
    EXPECT_EQ(Count({0x80, 0x38, 0x05}), c.middle);
    EXPECT_EQ(Count({0x80, 0x38, 0x06}), c.last);
  }
}

}  // namespace

namespace {

TEST_F(FatSign2GTest, SignaturesVerifyOnTheHost) {
  emulator_->card().os().confirm.sign = false;
  ASSERT_EQ(CosSelectFile(kSlot, 0x8000), 0u);
  BlkAsymKeyTag key{};
  ASSERT_EQ(CosReadPubKey(kSlot, 32, &key), 0u);
  for (size_t length : {100u, 3000u}) {
    SCOPED_TRACE(length);
    u32 rc = 0;
    fc::Bytes sig = Sign(length, &rc).data;
    ASSERT_EQ(rc, 0u);
    BlkSign2GRequestTag request = Sm2WholeMessageRequest(message_);
    std::memcpy(request.userId, "1234567812345678", 16);
    request.userIdLen = 16;
    EXPECT_EQ(gc_blkCustFunFat.Verify2GSm2(kSlot, &key, &request, sig.data(), 64), 0u);
    EXPECT_EQ(gc_blkCustFunFat.Verify2GSm2(kSlot, &key, &request, sig.data(), 63), 0xE0600006u);
    sig[10] ^= 1;
    EXPECT_NE(gc_blkCustFunFat.Verify2GSm2(kSlot, &key, &request, sig.data(), 64), 0u);
  }
}

}  // namespace
