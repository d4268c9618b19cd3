// The back end's calls that leave the PIN to the library, through the shipped slot hooks 14 and 15 to the
// emulated Fat token, with the scripted UI back end typing the PINs: login without a PIN or with the
// configured prompt PIN, a PIN change with empty PINs, and the key checks that sign and decrypt on a token
// whose user is no longer verified and has no cached PIN.
#include <cstring>
#include <string>

#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"
#include "tests/slot/platform/scripted_ui_backend.h"

namespace talv::p11_testing {
namespace {

using talv::ui_testing::Answered;
using talv::ui_testing::ScriptedUiBackend;

constexpr u64 kCkuUser = 1;

class P11PinDialogTest : public P11KeysFatTest {
 protected:
  void BeforePlug() override {
    PlatConfig().noUi = 0;
    std::memcpy(PlatConfig().magicPin, "*PROMPT*", 8);
    PlatConfig().magicPinLen = 8;
    // A cached PIN would do; without one the PIN is asked for.
    for (BlkPinPolicyTag &p : PlatConfig().pinPolicy) p.requirement = 1;
  }
  void TearDown() override {
    P11KeysFatTest::TearDown();
    UiMidInit(1, 0, nullptr);
  }
  // Nobody is logged in on the token and nothing is cached: a wrong PIN ends the card's verification.
  static void LogOut() {
    EXPECT_EQ(XSlotVerifyPin(kApp, 1, reinterpret_cast<const u8 *>("000000"), 6) & 0xFFFFFFF0u, 0xE06163C0u);
    EXPECT_EQ(SlotCachePinVerify(kApp), 0xE060300Du);
  }
  static u32 Login(const u8 *pin, u8 len) { return PKLib_VerifyPin(kSlot, pin, len, kCkuUser); }
  u32 PinDialogs() {
    u32 n = 0;
    for (const BlkUiRequestTag &r : backend_.Shown()) n += r.kind == 0x10001;
    return n;
  }
  ScriptedUiBackend backend_;
};

TEST_F(P11PinDialogTest, LoginWithoutAPinOrWithThePromptPinAsksForItAndVerifiesItOnTheToken) {
  const u32 full = UserTriesLeft();
  LogOut();
  backend_.Answer(1, Answered("123456"));
  EXPECT_EQ(Login(nullptr, 0), 0u);
  EXPECT_EQ(SlotCachePinVerify(kApp), 0u) << "the typed PIN was verified and cached";
  LogOut();
  EXPECT_EQ(Login(reinterpret_cast<const u8 *>("*PROMPT*"), 8), 0u);
  EXPECT_EQ(PinDialogs(), 2u);
  EXPECT_EQ(UserTriesLeft(), full) << "the PIN typed into the dialog restored the tries";

  // A wrong typed PIN is the token's answer; the user then gives up at the prompt.
  LogOut();
  backend_.Queue(1, Answered("999999"));
  backend_.Answer(3, talv::ui_testing::PromptButton(3));
  EXPECT_EQ(Login(nullptr, 0), 0xE0603007u);
  EXPECT_EQ(UserTriesLeft(), full - 2) << "the log-out's try and the typed one";
}

TEST_F(P11PinDialogTest, AChangeWithEmptyPinsTakesBothFromTheDialog) {
  backend_.Answer(5, Answered("123456", "24681357"));
  ASSERT_EQ(PKLib_UpdatePin(kSlot, kCkuUser, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(Login(reinterpret_cast<const u8 *>("24681357"), 8), 0u) << "the token has the new PIN";
  backend_.Answer(5, Answered("123456", "11112222"));
  EXPECT_EQ(PKLib_UpdatePin(kSlot, kCkuUser, nullptr, 0, nullptr, 0) & 0xFFFFFFF0u, 0xE06163C0u);
}

TEST_F(P11PinDialogTest, KeyChecksSignAndDecryptAfterAskingForThePin) {
  const u32 rsaCnt = Container("Rsa");
  const BlkAsymKeyTag rsaRecord = RsaRecord(crypto::rsaGenerate(1024));
  ASSERT_EQ(XSlotCntWriteAsymKey(rsaCnt, 1, 2, &rsaRecord), 0u);
  const BlkAsymKeyTag rsaKey = PubKey(rsaCnt, 1);
  backend_.Answer(1, Answered("123456"));
  struct Case {
    const char *name;
    u32 (*check)(u32, u32, u32, u32, const BlkAsymKeyTag *);
  } cases[] = {
      {"signing", CheckKeySetForPubKeyBySignVerify},
      {"decryption", CheckKeySetForPubKeyByEncDec},
  };
  for (const Case &c : cases) {
    LogOut();
    const u32 before = PinDialogs();
    EXPECT_EQ(c.check(kSlot, kApp, rsaCnt, 1, &rsaKey), 0u) << c.name;
    EXPECT_EQ(PinDialogs(), before + 1) << c.name;
    // Without an answer from the user the check fails with the dialog's code.
    LogOut();
    backend_.Queue(1, Answered("123456", {}, UI_RESULT_CANCELLED));
    EXPECT_EQ(c.check(kSlot, kApp, rsaCnt, 1, &rsaKey), 0xE0603007u) << c.name;
  }
}

}  // namespace
}  // namespace talv::p11_testing
