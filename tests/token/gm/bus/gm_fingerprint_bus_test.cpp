// Fingerprints of a GM token end to end with the emulator's scripted sensor (its button stands in for the
// finger): registration with progress, verification that misses and then matches, a refusal on the token,
// a finger that never comes (the bounded wait on the test clock cancels on the token), the PIN token and its
// proof, and aliases from the cached list.
#include "token/shared/slot_key_records.h"
#include "token/shared/ui_request.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/token/gm/bus/gm_keys_bus_fixture.h"
#include "token/gm/gm_fp.h"

using namespace talv::gm_testing;

namespace {

constexpr u32 kUser = 6;
constexpr u32 kWaitSeconds = 60;

class GmFingerprintTest : public GmKeysBusTest {
 protected:
  void SetUp() override {
    GmKeysBusTest::SetUp();
    UiMidInit(1, 0, nullptr);
    cfg_.fpConfirm[0] = {kWaitSeconds, 1};
    cfg_.fpConfirm[1] = {kWaitSeconds, 1};
    auto lock = card_->lock();
    card_->os().fingerprintWaits = true;
    card_->engine().clearLog();
  }
  void TearDown() override {
    UiMidInit(1, 0, nullptr);
    GmKeysBusTest::TearDown();
  }
  sim::fatcard::Button &Finger() { return card_->button(); }
  void Queue(std::vector<sim::fatcard::ButtonStep> steps) {
    Finger().setMode(sim::fatcard::Button::Mode::Manual);
    Finger().queue(steps);
  }
  u32 Register(const char *alias) { return list_.FpRegister(kSlot, 0, kUser, 1, 0, alias); }

  qe::testing::FakeClock clock_;
  qe::ScopedClock scoped_{clock_};
};

using sim::fatcard::ButtonStep;
using sim::fatcard::UserAction;

TEST_F(GmFingerprintTest, RegistrationWithProgressThenVerification) {
  Queue({{1, UserAction::Status, 0x90E3}, {2, UserAction::Status, 0x90E5}, {1, UserAction::Press, 0}});
  ASSERT_EQ(Register("thumb"), 0u);
  u8 fingers[10];
  u32 count = 10;
  ASSERT_EQ(list_.FpEnum(kSlot, 0, kUser, fingers, &count), 0u);
  ASSERT_EQ(count, 1u);
  char alias[20];
  u32 len = sizeof alias;
  ASSERT_EQ(list_.FpGetAlias(kSlot, 0, kUser, fingers[0], alias, &len), 0u);
  EXPECT_EQ(std::string(alias, len), "thumb");
  // Served from the shared list: no card command.
  ClearLog();
  count = 10;
  ASSERT_EQ(list_.FpEnum(kSlot, 0, kUser, fingers, &count), 0u);
  EXPECT_EQ(Seen({0x80, 0x57, 0x00}), 0u) << Log();

  // A miss, then a match within three attempts: the PIN token of the match comes back.
  {
    auto lock = card_->lock();
    card_->os().nextFingers = {false, true};
  }
  Queue({{1, UserAction::Press, 0}, {1, UserAction::Status, 0x90E2}, {0, UserAction::Press, 0}});
  u8 token[32];
  u32 tokenLen = sizeof token;
  ASSERT_EQ(list_.FpVerify(kSlot, 0, kUser, 3, token, &tokenLen), 0u);
  EXPECT_EQ(tokenLen, 24u);
  EXPECT_EQ(Seen({0x80, 0x57, 0x03}), 2u) << Log();
  // The token's proof over a fresh card challenge; a forged token is refused.
  EXPECT_EQ(list_.FpVerifyPINToken(kSlot, 0, kUser, token, 24), 0u);
  token[0] ^= 1;
  EXPECT_NE(list_.FpVerifyPINToken(kSlot, 0, kUser, token, 24), 0u);
  EXPECT_EQ(list_.FpVerifyPINToken(kSlot, 0, kUser, token, 23), 0xE0603004u);
}

TEST_F(GmFingerprintTest, MissesRefusalsAndTimeOuts) {
  Queue({{0, UserAction::Press, 0}});
  ASSERT_EQ(Register("index"), 0u);
  {
    auto lock = card_->lock();
    card_->os().nextFingers = {false, false};
  }
  Queue({{0, UserAction::Press, 0}, {0, UserAction::Press, 0}});
  u8 token[32];
  u32 tokenLen = sizeof token;
  EXPECT_EQ(list_.FpVerify(kSlot, 0, kUser, 2, token, &tokenLen), 0xE06163CFu);
  u32 maximum = 0, remaining = 0;
  // Refused on the token: cancelled.
  Queue({{1, UserAction::Refuse, 0}});
  EXPECT_EQ(list_.FpVerify(kSlot, 0, kUser, 1, token, &tokenLen), 0xE0603007u);
  // No finger at all: the wait ends at its deadline on the test clock and is cancelled on the token.
  Finger().setMode(sim::fatcard::Button::Mode::Manual);
  Finger().stayBusy();
  ClearLog();
  const u64 start = clock_.TickMilliseconds();
  EXPECT_EQ(list_.FpVerify(kSlot, 0, kUser, 1, token, &tokenLen), 0xE0603008u);
  EXPECT_GE(clock_.TickMilliseconds() - start, kWaitSeconds * 1000u);
  EXPECT_LT(clock_.TickMilliseconds() - start, kWaitSeconds * 1000u + 5000u);
  EXPECT_EQ(Seen({0x80, 0x57, 0x05}), 1u) << Log();
  (void)maximum, (void)remaining;
}

TEST_F(GmFingerprintTest, AShortTokenBufferLosesNoToken) {
  Queue({{0, UserAction::Press, 0}});
  ASSERT_EQ(Register("ring"), 0u);
  Queue({{0, UserAction::Press, 0}});
  u8 token[8];
  u32 tokenLen = sizeof token;
  EXPECT_EQ(list_.FpVerify(kSlot, 0, kUser, 1, token, &tokenLen), 0xE0600005u);
  EXPECT_EQ(tokenLen, 24u);
  EXPECT_EQ(list_.FpVerify(kSlot, 0, 5, 1, token, &tokenLen), 0xE0603004u);
}

// A PIN token the card no longer honours takes the cached fingerprint token with it.
TEST_F(GmFingerprintTest, AnExpiredPinTokenClearsTheCachedOne) {
  u8 entry[72];
  std::memset(entry, 0x5A, sizeof entry);
  ASSERT_EQ(list_.CachePinSet(kSlot, 0, kUser, entry), 0u);
  const Bytes token(24, 0x42);  // the card holds no token
  EXPECT_EQ(list_.FpVerifyPINToken(kSlot, 0, kUser, token.data(), 24), 0xE060300Du);
  u8 cached[72];
  ASSERT_EQ(list_.CachePinGet(kSlot, 0, kUser, 2, cached), 0u);
  EXPECT_EQ(Bytes(cached, cached + 72), Bytes(72, 0));
}

TEST_F(GmFingerprintTest, AliasesAndRemoval) {
  Queue({{0, UserAction::Press, 0}});
  ASSERT_EQ(Register("left"), 0u);
  u8 fingers[10];
  u32 count = 10;
  ASSERT_EQ(list_.FpEnum(kSlot, 0, kUser, fingers, &count), 0u);
  ASSERT_EQ(list_.FpSetAlias(kSlot, 0, kUser, fingers[0], "right"), 0u);
  BlkFpEnumInfoTag info{};
  ASSERT_EQ(list_.FpEnumAlias(kSlot, 0, kUser, &info), 0u);
  EXPECT_EQ(info.bytes[12], 1u);
  EXPECT_EQ(info.bytes[13 + 4], fingers[0]);
  EXPECT_STREQ(reinterpret_cast<const char *>(info.bytes + 13 + 5), "right");
  char alias[20];
  u32 len = sizeof alias;
  EXPECT_EQ(list_.FpGetAlias(kSlot, 0, kUser, 9, alias, &len), 0xE0603107u);
  ASSERT_EQ(list_.FpUnregister(kSlot, 0, kUser, fingers[0]), 0u);
  count = 10;
  ASSERT_EQ(list_.FpEnum(kSlot, 0, kUser, fingers, &count), 0u);
  EXPECT_EQ(count, 0u);
}

// With the UI on, the finger tip is prepared, shown and ended through the UI request layer; a cancel in the
// view cancels the wait on the token.
TEST_F(GmFingerprintTest, TheFingerTipCanBeCancelledInTheView) {
  Queue({{0, UserAction::Press, 0}});
  ASSERT_EQ(Register("tip"), 0u);
  talv::ui_testing::ScriptedUiBackend backend;
  backend.SetOpenWaits(1000);
  UiMidInit(0, 0, nullptr);
  talv::ui_testing::UiAnswer cancelled;
  cancelled.result = UI_RESULT_CANCELLED;
  backend.Queue(UI_KIND_CONFIRM_TIP, cancelled);
  Finger().setMode(sim::fatcard::Button::Mode::Manual);
  Finger().stayBusy();
  ClearLog();
  u8 token[32];
  u32 tokenLen = sizeof token;
  EXPECT_EQ(list_.FpVerify(kSlot, 0, kUser, 1, token, &tokenLen), 0xE0603007u);
  EXPECT_EQ(Seen({0x80, 0x57, 0x05}), 1u) << Log();
  std::vector<std::string> calls;
  const BlkUiRequestTag *shown = nullptr;
  const std::vector<talv::ui_testing::UiSeen> seen = backend.Seen();
  for (const auto &c : seen) {
    calls.push_back(c.call);
    if (c.call == "show") shown = &c.request;
  }
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "prepare");
  EXPECT_EQ(calls.back(), "end");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip), 16u);                   // verification tip
  EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip + 16), 0x90E0u);        // the card's progress status
  EXPECT_EQ(UiField<u32>(shown, ui_offset::kTip + 3100), kWaitSeconds);  // the wait shown
}

}  // namespace
