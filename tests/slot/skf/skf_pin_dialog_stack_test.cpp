// SKF_VerifyPIN with the configured magic PIN: the library asks for the PIN itself through the shipped slot
// hook 14, the scripted UI back end types it, and the emulated Fat token verifies it.
#include "token/shared/slot_result.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::skf_testing {
namespace {

using talv::ui_testing::Answered;
using talv::ui_testing::PromptButton;
using talv::ui_testing::ScriptedUiBackend;

class SkfPinDialogTest : public SkfStackTest {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    PlatConfig().noUi = 0;
    PlugReadyToken();
    StartSkf();
    ASSERT_EQ(SKF_ConnectDev(Text("QETOKEN00000001"), &dev_), SAR_OK);
    char names[128] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumApplication(dev_, names, &size), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev_, names, &app_), SAR_OK);
  }
  void TearDown() override {
    SkfStackTest::TearDown();
    UiMidInit(1, 0, nullptr);
  }
  ULONG TriesLeft() {
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    EXPECT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    return left;
  }
  ScriptedUiBackend backend_;
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
};

TEST_F(SkfPinDialogTest, TheMagicPinHasThePinTypedIntoTheLibrarysDialog) {
  char magic[] = "\x01\x08" "63019472";
  const ULONG full = TriesLeft();
  ULONG retry = 77;
  backend_.Answer(1, Answered("123456"));
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, magic, &retry), SAR_OK);
  EXPECT_EQ(TriesLeft(), full);
  EXPECT_EQ(backend_.Shown().back().kind, 0x10001u) << "the PIN dialog";

  // A wrong typed PIN costs a try on the token; the user then gives up at the prompt.
  backend_.Queue(1, Answered("999999"));
  backend_.Answer(3, PromptButton(3));
  EXPECT_NE(SKF_VerifyPIN(app_, USER_TYPE, magic, &retry), SAR_OK);
  EXPECT_EQ(TriesLeft(), full - 1);
  backend_.Answer(1, Answered("123456", {}, UI_RESULT_CANCELLED));
  EXPECT_NE(SKF_VerifyPIN(app_, USER_TYPE, magic, &retry), SAR_OK);
  EXPECT_EQ(TriesLeft(), full - 1);
}

}  // namespace
}  // namespace talv::skf_testing
