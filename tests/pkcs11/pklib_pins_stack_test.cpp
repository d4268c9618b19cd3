// PINs through the back end and its hooks over the emulated Fat token: verification by hook 20 (the card's
// PIN, the administrator PIN, the configured prompt PIN and no PIN), change within the configured limits or
// through the dialog, user types, the PIN policy before private-key use, and the application cache.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "tests/pkcs11/pkcs11_fat_fixture.h"

namespace talv::pkcs11_testing {
namespace {

// What the slot layer's dialogs were asked for, and the PIN policy they are given.
struct Dialogs {
  // One shared instance, because the hooks are plain function pointers and have no parameter
  // through which a test could pass its own object. It outlives each test, so the fixture's SetUp
  // has to reset it.
  static Dialogs &Get() {
    static Dialogs d;
    return d;
  }
  std::mutex mutex;
  std::vector<std::pair<u32, u32>> verify;  // (app, PIN type)
  std::vector<std::pair<u32, u32>> change;
  u32 requirement = 2, checkFlag = 0;

  // Records the request and answers 0 without asking for or checking a PIN. The back end therefore
  // sees a successful dialog, and the card's try counter does not move.
  static u32 Verify(u32 app, u32 pinType, u32) {
    std::lock_guard lock(Get().mutex);
    Get().verify.emplace_back(app, pinType);
    return 0;
  }
  static u32 Change(u32 app, u32 pinType) {
    std::lock_guard lock(Get().mutex);
    Get().change.emplace_back(app, pinType);
    return 0;
  }
  // Hands out the values a test has set in the shared instance. Each output is optional, and a
  // null pointer is skipped.
  static u32 Policy(u32, u32, u32 *requirement, u32 *checkFlag, u32 *third) {
    if (requirement != nullptr) *requirement = Get().requirement;
    if (checkFlag != nullptr) *checkFlag = Get().checkFlag;
    if (third != nullptr) *third = 0;
    return 0;
  }
};

class PklibPinTest : public Pkcs11FatTest {
 protected:
  // The base fixture has to be set up first, since the hooks are put into the tables it owns and
  // installed from there. Clearing the records keeps the dialogs of an earlier test out of the
  // exact comparisons made later.
  void SetUp() override {
    Pkcs11FatTest::SetUp();
    Dialogs &d = Dialogs::Get();
    d.verify.clear();
    d.change.clear();
    d.requirement = 2;
    d.checkFlag = 0;
    slot_.UiVerifyPin = Dialogs::Verify;
    slot_.UiChangePin = Dialogs::Change;
    slot_.PinPermission = Dialogs::Policy;
    Install();
    // Copies 8 bytes without a terminator; the length set next is what bounds the prompt PIN.
    std::memcpy(PlatConfig().magicPin, "*PROMPT*", 8);
    PlatConfig().magicPinLen = 8;
  }
  // The length is narrowed to 8 bits, so test PINs must stay below 256 characters; 256 would
  // arrive as 0.
  static u32 Verify(const std::string &pin, u64 userType = CKU_USER) {
    return PKLib_VerifyPin(kSlot, reinterpret_cast<const u8 *>(pin.data()), static_cast<u8>(pin.size()), userType);
  }
  // Note the order: the back end takes the user type before the two PINs, this helper takes it
  // last so that it can default.
  static u32 Change(const std::string &oldPin, const std::string &newPin, u64 userType = CKU_USER) {
    return PKLib_UpdatePin(kSlot, userType, reinterpret_cast<const u8 *>(oldPin.data()),
                           static_cast<u8>(oldPin.size()), reinterpret_cast<const u8 *>(newPin.data()),
                           static_cast<u8>(newPin.size()));
  }
};

TEST_F(PklibPinTest, VerifyGoesThroughHook20ToTheCard) {
  const u32 tries = UserTriesLeft();
  EXPECT_EQ(Verify("123456"), 0u);
  EXPECT_EQ(UserTriesLeft(), tries);
  // The try counter tells whether the card itself was asked: a wrong PIN lowers it by one, and the
  // next correct PIN restores it to the starting value.
  EXPECT_NE(Verify("654321"), 0u);
  EXPECT_EQ(UserTriesLeft(), tries - 1) << "the card counted the wrong PIN";
  EXPECT_EQ(Verify("123456"), 0u);
  EXPECT_EQ(UserTriesLeft(), tries);
  EXPECT_TRUE(Dialogs::Get().verify.empty());
  EXPECT_EQ(Verify("123456", 2), 0x103u) << "no such user type";
  EXPECT_EQ(qe::pkcs11::State().appCache, nullptr) << "a Fat token leaves the application cache empty";

  hooks_.VerifyPin = nullptr;
  InstallHooks();
  // The correct PIN is used again, so the error can only come from the missing hook.
  EXPECT_EQ(Verify("123456"), 0xE0600003u) << "hook 20 empty";
}

TEST_F(PklibPinTest, PromptPinAndMissingPinOpenTheLibrarysOwnVerification) {
  const u32 tries = UserTriesLeft();
  EXPECT_EQ(Verify("*PROMPT*"), 0u);
  EXPECT_EQ(UserTriesLeft(), tries) << "the prompt PIN never reaches the card";
  EXPECT_EQ(PKLib_VerifyPin(kSlot, nullptr, 0, CKU_USER), 0u) << "a Fat token asks for the PIN itself";
  // One entry for each of the two calls above, both with PIN type 1, the type that CKU_USER maps
  // to.
  const std::vector<std::pair<u32, u32>> expected = {{kSlot, 1}, {kSlot, 1}};
  EXPECT_EQ(Dialogs::Get().verify, expected);

  // A prefix, a longer text or another sentinel length is an ordinary (wrong) PIN.
  EXPECT_NE(Verify("*PROMPT"), 0u);
  // 7 and 9 characters against a configured 8: length and content must both match. The dialog
  // count staying at 2 shows that neither text opened a dialog.
  EXPECT_NE(Verify("*PROMPT**"), 0u);
  EXPECT_EQ(Dialogs::Get().verify.size(), 2u);
  EXPECT_FALSE(IsSpecialPinForPromptUi(nullptr, 8));
  EXPECT_TRUE(IsSpecialPinForPromptUi(reinterpret_cast<const u8 *>("*PROMPT*"), 8));
  // Comparing zero bytes would match any PIN of length 0, so a configured length of 0 has to
  // switch the feature off.
  PlatConfig().magicPinLen = 0;
  EXPECT_FALSE(IsSpecialPinForPromptUi(reinterpret_cast<const u8 *>(""), 0)) << "no sentinel configured";
}

TEST_F(PklibPinTest, ChangeKeepsTheConfiguredLengthLimits) {
  PlatConfig().userPinMin = 8;
  PlatConfig().userPinMax = 20;
  struct Case {
    const char *name;
    std::string newPin;
    u32 rc;
  };
  // 7 and 21 lie just outside the limits 8 to 20, and 8 is the lowest length accepted. The
  // accepted case must stay last: it replaces the PIN, after which "123456" no longer works as the
  // old PIN. That old PIN has 6 characters, so the limits bind the new one alone.
  const Case cases[] = {
      {"7 characters", "1234567", 0xA2},
      {"21 characters", std::string(21, '7'), 0xA2},
      {"8 characters", "87654321", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(Change("123456", c.newPin), c.rc) << c.name;
  EXPECT_EQ(Verify("87654321"), 0u) << "the new PIN is the card's";
  EXPECT_NE(Verify("123456"), 0u);

  // The configured minimum of 8 does not get in the way here, although the new length is 0.
  EXPECT_EQ(PKLib_UpdatePin(kSlot, CKU_USER, nullptr, 0, nullptr, 0), 0u) << "both lengths 0: the dialog";
  const std::vector<std::pair<u32, u32>> expected = {{kSlot, 1}};
  EXPECT_EQ(Dialogs::Get().change, expected);
  // Old and new PIN are both acceptable, which leaves the user type as the reason for the refusal.
  EXPECT_EQ(Change("87654321", "12345678", 2), 0x103u);
}

TEST_F(PklibPinTest, UserTypesSelectPinTypesThroughHook13WhenSet) {
  // Starts at a value that is no PIN type, so the checks below prove that the call wrote it.
  u64 pinType = 99;
  EXPECT_EQ(PKLib_CheckUserType(kSlot, CKU_SO, &pinType), 0u);
  EXPECT_EQ(pinType, 0u);
  EXPECT_EQ(PKLib_CheckUserType(kSlot, CKU_USER, &pinType), 0u);
  EXPECT_EQ(pinType, 1u);
  EXPECT_EQ(PKLib_CheckUserType(kSlot, 2, &pinType), 0x103u);
  // Maps only user type 7, to PIN type 1. For others it still returns 0 and leaves 0xFFFFFFFF as
  // the type, so the back end must look at the value and not just at the return code.
  hooks_.CheckUserType = [](u32, u32 userType, u32 *type, char *name, u32 *) -> u32 {
    *type = userType == 7 ? 1 : 0xFFFFFFFF;
    std::strcpy(name, "APP");
    return 0;
  };
  InstallHooks();
  EXPECT_EQ(PKLib_CheckUserType(kSlot, 7, &pinType), 0u);
  EXPECT_EQ(pinType, 1u);
  EXPECT_EQ(PKLib_CheckUserType(kSlot, CKU_USER, &pinType), 0x103u) << "the hook left the PIN type unset";
  // Type 7 stands for PIN type 1 now, so the ordinary user PIN is accepted under it.
  EXPECT_EQ(Verify("123456", 7), 0u);
}

TEST_F(PklibPinTest, PinPolicyRefusesPrivateKeyUseWhileTheCardReportsNoPinChangeNeeded) {
  // Switches the check on. The token's PIN has already been changed, so private-key use is
  // allowed; the refusal is covered by the fixture with an unchanged PIN.
  Dialogs::Get().checkFlag = 1;
  EXPECT_EQ(AssureUserPinModifyAndVerifyNoUi(kSlot, kSlot, 2), 0u) << "the ready token's PIN was changed";
  EXPECT_EQ(PlatformPkcsDecBefore(kSlot, kSlot, 0, 1), 0u);
  slot_.PinPermission = nullptr;
  Install();
  EXPECT_EQ(PlatformPkcsDecBefore(kSlot, kSlot, 0, 1), 0xE0600003u) << "the policy hook is required";
}

class PklibPinToChangeTest : public PklibPinTest {
 protected:
  void SetUp() override {
    PklibPinTest::SetUp();
    // The emulated card's state is edited under its lock, which is released when SetUp returns,
    // before the test calls the back end.
    auto lock = card_->lock();
    card_->state().pins.at(fc::pinref::User).state = 0;  // never changed from its initial value
  }
};

TEST_F(PklibPinToChangeTest, DecryptionIsRefusedUntilTheUserPinIsChanged) {
  Dialogs::Get().checkFlag = 1;
  EXPECT_EQ(PlatformPkcsDecBefore(kSlot, kSlot, 0, 1), 0x60606001u);
  EXPECT_EQ(PlatformPkcsImportKeyBefore(kSlot, kSlot, 0, 1), 0x60606001u);
  // The PIN is still unchanged at this point; the flag alone decides whether that matters.
  Dialogs::Get().checkFlag = 0;
  EXPECT_EQ(PlatformPkcsDecBefore(kSlot, kSlot, 0, 1), 0u) << "the policy does not ask for the check";
  EXPECT_EQ(PKLib_ModifyInitedPin(kSlot), 0u);
  // A single entry shows that the two refusals above opened no dialog of their own; only the
  // explicit call did.
  const std::vector<std::pair<u32, u32>> expected = {{kSlot, 1}};
  EXPECT_EQ(Dialogs::Get().change, expected) << "the first-change dialog";
}

TEST_F(PklibPinTest, ModifyInitedPinDoesNothingOnceThePinWasChanged) {
  EXPECT_EQ(PKLib_ModifyInitedPin(kSlot), 0u);
  // The call returns 0 whether or not a change is due, so the recorded dialogs are what tells the
  // two cases apart.
  EXPECT_TRUE(Dialogs::Get().change.empty());
}

TEST_F(PklibPinTest, ClearPinCacheClearsTheCachedUserPin) {
  ASSERT_EQ(Verify("123456"), 0u);
  // Answers 0 while a PIN is cached for the slot, which makes it a probe both before and after the
  // clearing.
  EXPECT_EQ(XSlotCachePinVerifyEx(kSlot, 0), 0u) << "verification cached the PIN";
  EXPECT_EQ(PKLib_ClearPinCache(), 0u);
  EXPECT_NE(XSlotCachePinVerifyEx(kSlot, 0), 0u) << "no cached PIN is left";
  EXPECT_EQ(PKLib_CloseAllAppHandle(kSlot), 0u) << "no cache";
  EXPECT_EQ(PKLib_DeleteAllAppHandle(kSlot), 0u);
}

// Clearing the PIN cache answers 0 and goes on past a token whose working application cannot be reached:
// the first token fails, the second one's cached PIN is cleared all the same.
TEST_F(PklibPinTest, ClearPinCacheGoesOnPastATokenThatFails) {
  PlugFatToken(5);
  SetUserPin("123456");
  // The second token must be listed before slot 2 can be used.
  ASSERT_EQ(WaitSlots(2), 2u);
  constexpr u32 kSecond = 2;
  const std::string pin = "123456";
  ASSERT_EQ(PKLib_VerifyPin(kSecond, reinterpret_cast<const u8 *>(pin.data()), 6, CKU_USER), 0u);
  ASSERT_EQ(XSlotCachePinVerifyEx(kSecond, 0), 0u) << "verification cached the PIN";
  // Fails for the first slot only; for the second it passes the user type through as PIN type and
  // looks up the application name. It is installed after the PIN was cached, so the verification
  // above ran with the fixture's own hook.
  hooks_.CheckUserType = [](u32 slot, u32 userType, u32 *pinType, char *name, u32 *len) -> u32 {
    if (slot == kSlot) return 0xE0600777;
    *pinType = userType;
    return pkslotGetAppNameByPlatformParam(slot, name, len);
  };
  InstallHooks();
  // The first slot's error 0xE0600777 is not passed on to the caller.
  EXPECT_EQ(PKLib_ClearPinCache(), 0u);
  EXPECT_NE(XSlotCachePinVerifyEx(kSecond, 0), 0u) << "the second token's cached PIN is gone";
}

// Initialisation parameters with the user PIN "11223344" and the label padded with spaces.
constexpr char kInitPin[] = "11223344";
// The label field has a fixed size and no terminator, so the text must fit into it. The PIN is
// only pointed to; it is a static array and remains valid after the return.
BlkPkcsInitTokenParamTag InitParams(const std::string &label) {
  BlkPkcsInitTokenParamTag params{};
  params.pin = reinterpret_cast<const u8 *>(kInitPin);
  params.pinLen = 8;
  std::memset(params.label, ' ', sizeof params.label);
  std::memcpy(params.label, label.data(), label.size());
  return params;
}

TEST_F(PklibPinTest, InitialisationParametersBecomeTheTokenInitialisationBlock) {
  BlkPkcsInitTokenParamTag params = InitParams("ABCDEF");
  BlkTokenInitTag init;
  // Filled with non-zero bytes so that the zeros expected below, including the terminator after
  // the label, must have been written by the call.
  std::memset(&init, 0xEE, sizeof init);
  ASSERT_EQ(PlatformPkcsInitTokenBeforeV1(kSlot, &params, &init), 0u);
  EXPECT_EQ(init.type, 0u);
  // The padding is removed: the length is 6, not the width of the blank-filled field.
  EXPECT_EQ(std::string(init.label, init.labelLen), "ABCDEF");
  EXPECT_EQ(init.label[6], '\0');
  EXPECT_EQ(std::string(reinterpret_cast<char *>(init.userPin), init.userPinLen), kInitPin);
  EXPECT_EQ(init.userPinRetries, 10u) << "the token's full number of tries";
  EXPECT_EQ(init.cacheUserPin, 0u);

  // Tries already spent on the old PIN do not carry over to the new one.
  EXPECT_NE(Verify("000000"), 0u);
  ASSERT_EQ(PlatformPkcsInitTokenBeforeV1(kSlot, &params, &init), 0u);
  EXPECT_EQ(init.userPinRetries, 10u);

  params.pinLen = 65;
  // Only the 9 bytes of the constant lie behind the pointer, so the length has to be refused
  // before anything is copied.
  EXPECT_EQ(PlatformPkcsInitTokenBeforeV1(kSlot, &params, &init), 0xA2u) << "longer than the block's PIN field";
}

// Slot hook 3 sees the block the token would be initialised with, and stops before the token is touched.
BlkTokenInitTag g_initSeen{};
// Copies the block by value, so the test can inspect it after the call has ended. The distinctive
// error code stops the initialisation and can be recognised in its result.
u32 SeeInitBlock(u32, BlkTokenInitTag *init) {
  g_initSeen = *init;
  return 0xE0600099;
}

TEST_F(PklibPinTest, InitTokenHandsTheBlockOfHook7ToTheToken) {
  BlkPkcsInitTokenParamTag params = InitParams("Fresh");
  // The function's signature differs from the generic hook type, so it is cast by way of a plain
  // function pointer. The caller has to convert it back to the real signature before calling it.
  slot_.InitTokenBefore = reinterpret_cast<PFN_SlotHook>(reinterpret_cast<void (*)()>(SeeInitBlock));
  Install();
  g_initSeen = BlkTokenInitTag{};
  // The hook's own code comes back unchanged, which proves that the call got as far as slot hook
  // 3.
  EXPECT_EQ(PKLib_InitToken(kSlot, &params), 0xE0600099u);
  EXPECT_EQ(std::string(g_initSeen.label, g_initSeen.labelLen), "Fresh");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(g_initSeen.userPin), g_initSeen.userPinLen), kInitPin);
  EXPECT_EQ(g_initSeen.userPinRetries, 10u);
  hooks_.InitTokenBefore = nullptr;
  InstallHooks();
  // The slot hook is still installed, yet its code does not come back: without hook 7 the call
  // ends before reaching it.
  EXPECT_EQ(PKLib_InitToken(kSlot, &params), 0xE0600003u);
}

}  // namespace
}  // namespace talv::pkcs11_testing
