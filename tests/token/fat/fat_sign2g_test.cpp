// Second-generation signing against the emulated token: the split of the message, and the wait for the
// button with press, refusal, time-out on the token, no answer at all, endless renewals and a cancelled tip.
#include "common/crypto/qe_hash.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/token/fat/fat_fixture.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_confirm_seam.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"

using namespace talv::fat_testing;

namespace {

constexpr u16 kKeyFid = 0x9000;  // the prepared token's key pair 1
constexpr u32 kCardSm2 = 1, kCardSm3 = 6;

struct RecordingUi {
  static RecordingUi &Get() {
    static RecordingUi ui;
    return ui;
  }
  u32 shown = 0, ended = 0, cancelAfter = 0, asked = 0;
  BlkFatConfirmTipTag lastTip{};
  static const BlkFatConfirmUiTag *Table() {
    static const BlkFatConfirmUiTag table{
        [](u32, const BlkFatConfirmTipTag *tip) { return Get().lastTip = *tip, ++Get().shown, 0u; },
        [](u32, const BlkFatConfirmTipTag *tip) { return Get().lastTip = *tip, 0u; },
        [](u32) { return u32{Get().cancelAfter != 0 && ++Get().asked >= Get().cancelAfter}; },
        [](u32) { ++Get().ended; },
    };
    return &table;
  }
};

class FatSign2GTest : public FatCardTest {
 protected:
  void SetUp() override {
    FatCardTest::SetUp();
    RecordingUi::Get() = RecordingUi{};
    qe::fat::SetConfirmUi(RecordingUi::Table());
    Plug(fc::testing::sharedReady(), false);
    u16 version = 0;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &version), 0u);
    ASSERT_EQ(emulator_->host().verifyUserPin("123456", emulator_->card().state().serial).sw, 0x9000);
    emulator_->card().engine().clearLog();
  }
  void TearDown() override {
    qe::fat::SetConfirmUi(nullptr);
    FatCardTest::TearDown();
  }
  fc::testing::Answer Sign(size_t length, u32 *rc) {
    message_.assign(length, 0x61);
    BlkSign2GRequestTag request{};
    request.keyAlg = 2;
    request.hashAlg = HASH_ALG_SM3;
    request.zaFlag = 1;
    request.count = 0xFFFFFFFF;
    request.data = message_.data();
    request.dataLen = static_cast<u32>(length);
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
    EXPECT_EQ(RecordingUi::Get().lastTip.kind, 1u);
    EXPECT_EQ(RecordingUi::Get().lastTip.timeoutSeconds, 60u);  // the card's own time-out
    EXPECT_STREQ(RecordingUi::Get().lastTip.text, "Pay 10.00 to TALV");
    EXPECT_EQ(RecordingUi::Get().shown, RecordingUi::Get().ended);
  }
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

TEST_F(FatSign2GTest, CancelledTipCancelsTheOperation) {
  button().setMode(fc::Button::Mode::Manual);
  button().stayBusy();
  RecordingUi::Get().cancelAfter = 3;
  u32 rc = 0;
  Sign(100, &rc);
  EXPECT_EQ(rc, FAT_ERR_USER_CANCEL);
  EXPECT_EQ(Count({0x80, 0x38, 0x02, 0x00, 0x00}), 1u);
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
    RecordingUi::Get().shown = 0;
    u32 rc = 0;
    fc::testing::Answer a = Sign(c.length, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(a.data.size(), 64u);
    EXPECT_EQ(Count({0x80, 0x38, 0x01}), c.first);
    EXPECT_EQ(Count({0x80, 0x38, 0x04}), 1 - c.first);
    EXPECT_EQ(Count({0x80, 0x38, 0x05}), c.middle);
    EXPECT_EQ(Count({0x80, 0x38, 0x06}), c.last);
    EXPECT_EQ(RecordingUi::Get().shown, 0u);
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
    BlkSign2GRequestTag request{};
    request.keyAlg = 2;
    request.hashAlg = HASH_ALG_SM3;
    request.zaFlag = 1;
    std::memcpy(request.userId, "1234567812345678", 16);
    request.userIdLen = 16;
    request.count = 0xFFFFFFFF;
    request.data = message_.data();
    request.dataLen = static_cast<u32>(message_.size());
    EXPECT_EQ(gc_blkCustFunFat.Verify2GSm2(kSlot, &key, &request, sig.data(), 64), 0u);
    EXPECT_EQ(gc_blkCustFunFat.Verify2GSm2(kSlot, &key, &request, sig.data(), 63), 0xE0600006u);
    sig[10] ^= 1;
    EXPECT_NE(gc_blkCustFunFat.Verify2GSm2(kSlot, &key, &request, sig.data(), 64), 0u);
  }
}

}  // namespace
