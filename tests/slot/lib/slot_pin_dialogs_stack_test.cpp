// The shipped PIN entry of the slot layer (hook entries 14 and 15) end to end on both families: the PIN and
// change dialogs answered by the scripted back end, the finger on a GM token's sensor without any window,
// and tokens that take the PIN on their own keypad (PIN-entry mode 5).
#include <cstring>
#include <string>

#include "token/shared/slot_init_records.h"
#include "slot/lib/slot_pin_cache.h"
#include "slot/platform/cust_fun_slot.h"
#include "token/shared/slot_result.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/slot/platform/scripted_ui_backend.h"

namespace talv::slot_testing {
namespace {

using talv::ui_testing::Answered;
using talv::ui_testing::PromptButton;
using talv::ui_testing::ScriptedUiBackend;

constexpr u32 kNotMatched = 0xE06163CF;
constexpr u32 kDialogAtOnce = 1;  // a SlotUiVerifyPin mode that skips the PIN policy

class SlotPinDialogTest : public SlotFamilyStackTest {
 protected:
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    UseModalDialogs();
    PlatConfig().pinCacheType = 1;
    PlatConfig().pinCacheLifetime = 0;
    PlatConfig().fpVerifyAttempts = 3;
    ASSERT_EQ(slot_.UiVerifyPin, PlatformUiVerifyPinWithFpOnPC) << "the shipped entry 14";
    ASSERT_EQ(slot_.UiChangePin, PlatformUiChangePinCommon) << "the shipped entry 15";
    PlugToken();
    if (!Gm()) SetUserPin("123456");
  }
  static u32 Verify(const char *pin) {
    return SlotVerifyPin(1, 1, reinterpret_cast<const u8 *>(pin), static_cast<u32>(std::strlen(pin)));
  }
  static u32 TriesLeft(u32 type = 1) {
    u32 left = 0xFF;
    EXPECT_EQ(SlotGetPinInfo(1, type, nullptr, &left, nullptr), 0u);
    return left;
  }
  // A token that takes its PINs on its own keypad: the GM device information's PIN-entry kind, the Fat token
  // configuration record's verify and change bytes.
  void GiveTheTokenAKeypad() {
    if (Gm()) {
      auto lock = gmCard_->lock();
      gmCard_->state().pinEntryKind = gc::kKeypadEntry;
      return;
    }
    auto lock = card_->lock();
    card_->state().tokenConfig[2] = 5;
    card_->state().tokenConfig[3] = 5;
  }
  void TypeOnTheKeypad(std::initializer_list<const char *> entries) {
    auto lock = gmCard_->lock();
    for (const char *e : entries) gmCard_->os().keypadEntries.emplace_back(e);
  }
  ScriptedUiBackend backend_;
};

TEST_P(SlotPinDialogTest, TheShippedDialogVerifiesThePinOnTheToken) {
  StartWithOneToken();
  const BlkUiVerifyPinParamTag direct{kDialogAtOnce, 0};
  const u32 full = TriesLeft();
  backend_.Answer(1, Answered("123456"));
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &direct), 0u);
  EXPECT_EQ(TriesLeft(), full);
  EXPECT_EQ(SlotCachePinVerify(1), 0u) << "the PIN from the dialog is cached";
  const BlkUiRequestTag asked = backend_.Shown().back();
  EXPECT_EQ(asked.kind, 0x10001u);
  EXPECT_EQ(UiField<u32>(&asked, ui_offset::kPinType), 1u);
  EXPECT_EQ(UiField<u32>(&asked, ui_offset::kPinFlag), 0u);

  // Mode 2 asks with the flag set (after the policy, which here wants the PIN entered).
  PlatConfig().pinPolicy[1].requirement = 2;
  const BlkUiVerifyPinParamTag flagged{2, 1};
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &flagged), 0u);
  EXPECT_EQ(UiField<u32>(&backend_.Shown().back(), ui_offset::kPinFlag), 1u);

  // A wrong PIN costs a try on the token; the user gives up at the prompt.
  backend_.Queue(1, Answered("999999"));
  backend_.Answer(3, PromptButton(3));
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &direct), SLOT_ERR_CANCELLED);
  EXPECT_EQ(TriesLeft(), full - 1);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "a wrong PIN forgets the cached one";
  backend_.Answer(1, Answered("123456", {}, UI_RESULT_CANCELLED));
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &direct), SLOT_ERR_CANCELLED);
  EXPECT_EQ(Verify("123456"), 0u);
}

TEST_P(SlotPinDialogTest, TheShippedChangeDialogChangesThePinOnTheToken) {
  StartWithOneToken();
  backend_.Answer(5, Answered("123456", "654321"));
  ASSERT_EQ(SlotUiChangePin(1, 1), 0u);
  const BlkUiRequestTag asked = backend_.Shown().back();
  EXPECT_EQ(asked.kind, 0x10005u);
  EXPECT_EQ(UiField<u32>(&asked, ui_offset::kChangeType), 1u);
  EXPECT_EQ(Verify("654321"), 0u) << "the token has the new PIN";
  backend_.Answer(5, Answered("123456", "111111"));
  EXPECT_EQ(SlotUiChangePin(1, 1) & 0xFFFFFFF0u, 0xE06163C0u) << "the old PIN is the token's to check";
  backend_.Answer(5, Answered("654321", "111111", UI_RESULT_CANCELLED));
  EXPECT_EQ(SlotUiChangePin(1, 1), SLOT_ERR_CANCELLED);
  EXPECT_EQ(Verify("654321"), 0u);
}

TEST_P(SlotPinDialogTest, WithoutUiThePinDialogsAnswerAtOnce) {
  PlatConfig().noUi = 1;
  StartWithOneToken();
  const BlkUiVerifyPinParamTag direct{kDialogAtOnce, 0};
  const u32 full = TriesLeft();
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &direct), UI_ERR_NO_UI);
  EXPECT_EQ(SlotUiChangePin(1, 1), UI_ERR_NO_UI);
  EXPECT_EQ(TriesLeft(), full);
  EXPECT_TRUE(backend_.Seen().empty());
}

TEST_P(SlotPinDialogTest, AKeypadTokenTakesThePinItselfInsteadOfLoggingOut) {
  GiveTheTokenAKeypad();
  StartWithOneToken();
  if (!Gm()) {
    // The Fat family has no command that leaves the PIN to the token: the verification reaches the family,
    // which refuses the empty PIN, and nothing is logged out.
    ASSERT_EQ(Verify("123456"), 0u);
    EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0xE0600007u);
    EXPECT_EQ(SlotChangePin(1, 1, nullptr, 0, nullptr, 0), 0xE0600007u) << "not refused for its empty PINs";
    EXPECT_EQ(SlotCachePinVerify(1), 0u) << "still logged in";
    return;
  }
  const u32 full = TriesLeft();
  TypeOnTheKeypad({"123456"});
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "a PIN typed on the token is never cached";
  TypeOnTheKeypad({"999999"});
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0xE06163C0u | (full - 1)) << "the token counted the wrong PIN";
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0xE0616FF8u) << "nothing typed: cancelled on the token";
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 3), 0xE0603004u);

  TypeOnTheKeypad({"123456", "654321"});
  ASSERT_EQ(SlotChangePin(1, 1, nullptr, 0, nullptr, 0), 0u);
  TypeOnTheKeypad({"654321"});
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0u);
  EXPECT_EQ(TriesLeft(), full);
}

TEST_P(SlotPinDialogTest, WithoutAKeypadNoPinLogsOutAndChangesNeedBothPins) {
  StartWithOneToken();
  ASSERT_EQ(Verify("123456"), 0u);
  const u32 full = TriesLeft();
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "logged out";
  EXPECT_EQ(SlotChangePin(1, 1, nullptr, 0, nullptr, 0), 0xE0603004u);
  EXPECT_EQ(TriesLeft(), full);
}

INSTANTIATE_TEST_SUITE_P(Families, SlotPinDialogTest, ::testing::Values(Family::Fat, Family::Gm), FamilyName);

// The user's finger on a GM token's sensor: no window is needed, so it works as this build ships, without UI.
class SlotFingerprintTest : public SlotPinDialogTest {
 protected:
  void SetUp() override {
    SlotPinDialogTest::SetUp();
    PlatConfig().noUi = 1;
    PlatConfig().fpConfirm[1] = {60, 1};
    auto lock = gmCard_->lock();
    gmCard_->state().deviceClass = 5;  // the token reads fingerprints
    gmCard_->state().appByName("TALVAPP")->fingerprints.push_back({1, "thumb"});
    gmCard_->os().fingerprintWaits = true;
  }
  void Fingers(std::deque<bool> fingers) {
    auto lock = gmCard_->lock();
    gmCard_->os().nextFingers = std::move(fingers);
  }
  size_t FingersLeft() {
    auto lock = gmCard_->lock();
    return gmCard_->os().nextFingers.size();
  }
};

TEST_P(SlotFingerprintTest, TheFingerIsReadUpToTheConfiguredAttempts) {
  StartWithOneToken();
  // A miss, then a match: verified, and the token's proof of it is cached for later operations.
  Fingers({false, true});
  const BlkUiVerifyPinParamTag direct{kDialogAtOnce, 0};
  EXPECT_EQ(SlotUiVerifyPin(1, 6, &direct), 0u);
  EXPECT_EQ(FingersLeft(), 0u);
  EXPECT_TRUE(backend_.Seen().empty()) << "no window";
  EXPECT_EQ(SlotCachePinVerifyEx(1, 1), 0u) << "the cached fingerprint goes first on a token that reads them";

  // A finger that never matches is asked for three times while the token has tries left.
  Fingers({false, false, false, false});
  EXPECT_EQ(PlatformUiVerifyPinWithFpOnPC(1, 6, 0), kNotMatched);
  EXPECT_EQ(FingersLeft(), 1u);
  PlatConfig().fpVerifyAttempts = 0;
  EXPECT_EQ(PlatformUiVerifyPinWithFpOnPC(1, 6, 0), SLOT_ERR_NOT_CONFIRMED) << "no attempts: not verified";
  EXPECT_EQ(FingersLeft(), 1u);
}

TEST_P(SlotFingerprintTest, ATokenThatReadsNoFingerprintsIsGivenTheCachedPin) {
  {
    auto lock = gmCard_->lock();
    gmCard_->state().deviceClass = 0;
  }
  StartWithOneToken();
  Fingers({true});
  ASSERT_EQ(SlotVerifyPin(1, 6, nullptr, 0), 0u) << "the finger's proof is cached";
  ASSERT_EQ(Verify("123456"), 0u);
  {
    auto lock = gmCard_->lock();
    gmCard_->state().appByName("TALVAPP")->user.key = gc::gmPinKey("999999");
  }
  // The cached user PIN is tried, not the fingerprint: the token says it no longer holds.
  EXPECT_EQ(SlotCachePinVerifyEx(1, 1) & 0xFFFFFFF0u, 0xE06163C0u);
}

// Only the GM emulator has a sensor.
INSTANTIATE_TEST_SUITE_P(Gm, SlotFingerprintTest, ::testing::Values(Family::Gm), FamilyName);

}  // namespace
}  // namespace talv::slot_testing
