// The slot operations that involve the user, through the real stack with the emulated Fat token, with the
// UI switched on and the scripted back end answering the dialogs (and with the UI off, as this build ships).
#include <cstring>
#include <string>

#include "token/shared/slot_init_records.h"
#include "common/runtime/qe_os.h"
#include "slot/lib/slot_pin_cache.h"
#include "token/shared/slot_result.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/slot/lib/slot_fat_fixture.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "token/common/token_records.h"
#include "token/driver/drv_api.h"
#include "token/fat/fat_platform_seam.h"

namespace talv::slot_testing {
namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
using talv::ui_testing::ScriptedUiBackend;
using talv::ui_testing::UiAnswer;

// Runs the slot library's dialog calls against an emulated Fat token while a scripted back end
// plays the user. The fixture sets the configuration and the two test hooks before it plugs the
// token. A test then starts the library, scripts its answers by dialog kind and makes the call,
// because the dialog runs inside the call. Results are checked in three places: the return code,
// the requests the back end recorded, and the token's own state, such as its label or which PIN
// still verifies. A queued answer is used once, before the standing answer for the same kind.
UiAnswer Answered(std::string first, std::string second = {}, u32 result = UI_RESULT_DONE) {
  UiAnswer a;
  a.first = std::move(first);
  a.second = std::move(second);
  a.result = result;
  return a;
}
UiAnswer Button(u32 button) {
  UiAnswer a;
  a.button = button;
  return a;
}

// Entry 12 of the test: the requirement the test sets; the third word 2 lets a fingerprint fall back.
u32 g_requirement = 2;
// The policy is steered by g_requirement: with 0 no PIN is asked for, with 1 a cached PIN is
// enough, and with 2 the tests expect the dialog. The last output may be null, so it is written
// only when present.
u32 TestPolicy(u32, u32, u32 *requirement, u32 *checkFlag, u32 *third) {
  *requirement = g_requirement;
  *checkFlag = 0;
  if (third != nullptr) *third = 2;
  return 0;
}
// Entry 14 of the test: asks the PIN through the PIN dialog and verifies it on the token.
std::vector<u32> g_dialogTypes;
// The type is recorded before the dialog opens, so a cancelled or failed dialog still leaves its
// trace in g_dialogTypes. A dialog error is returned as it is and the token is not asked, which
// costs no PIN try.
u32 DialogVerify(u32 app, u32 type, u32) {
  g_dialogTypes.push_back(type);
  u8 pin[64];
  u32 len = sizeof pin;
  // len goes in as the room of 64 bytes and comes back as the length of the PIN, which is what the
  // verification below needs.
  if (u32 rc = SlotUiGetPin(app, type, 0, pin, &len); rc != 0) return rc;
  return SlotVerifyPin(app, type, pin, len);
}

class SlotUiTest : public SlotFatStackTest {
 protected:
  // The hooks are entered in slot_ before Install, and a test that changes one later has to call
  // Install again. The two globals outlive a test, so they are reset here, or one test's
  // requirement and dialog types would leak into the next.
  void SetUp() override {
    SlotFatStackTest::SetUp();
    UseModalDialogs();
    PlatConfig().pinCacheType = 1;
    slot_.PinPermission = TestPolicy;
    slot_.UiVerifyPin = DialogVerify;
    Install();
    g_requirement = 2;
    g_dialogTypes.clear();
    session_ = PlugFatToken();
    {
      auto lock = card_->lock();
      // The stored key depends on the card's serial as well as on the PIN, so it can be computed
      // only once the card exists. The inner block releases the lock before the test body talks to
      // the token.
      card_->state().pins.at(fc::pinref::User).key = fc::pinKey("123456", card_->state().serial);
      card_->state().pins.at(fc::pinref::Admin).key = fc::pinKey("admin12345678", card_->state().serial);
    }
  }
  // Verifies a user PIN on slot 1 without a dialog. Besides checking which PIN is valid, tests
  // call it with the right PIN to restore the tries after a wrong one.
  static u32 Verify(const std::string &pin) {
    return SlotVerifyPin(1, 1, reinterpret_cast<const u8 *>(pin.data()), static_cast<u32>(pin.size()));
  }
  // Another ready token on a port of its own.
  void PlugSecondToken() {
    // The second token needs its own serial, media id and port to be told apart from the first.
    fc::CardState state = fc::testing::sharedReady();
    state.serial = talv::fat_testing::UniqueSerial();
    const std::string media = "TALV0000000000000002";
    state.mediaId.assign(media.begin(), media.end());
    // Append mode keeps the first token's keys in the file. This has to come before the state is
    // moved into the card below, since the keys are derived from it.
    std::ofstream(keys_, std::ios::app) << fc::factoryPublicKeys(state);
    auto card = std::make_shared<fc::FatCard>(std::move(state));
    std::string error;
    auto device = fc::makeFatTokenDevice(card, "hid", &error);
    ASSERT_TRUE(device) << error;
    device->descriptor.ports = {1, 5};
    host_.Plug(std::move(*device));
    second_ = card;
  }
  // Counts the shown requests of one dialog kind. Requests carry the kind with 0x10000 added, so
  // Kinds(3) counts those marked 0x10003.
  u32 Kinds(u32 kind) {
    u32 n = 0;
    for (const BlkUiRequestTag &r : backend_.Shown()) n += r.kind == 0x10000 + kind;
    return n;
  }
  ScriptedUiBackend backend_;
  std::shared_ptr<fc::FatCard> second_;
  uint64_t session_ = 0;
};

TEST_F(SlotUiTest, WithoutUiEveryDialogAnswersAtOnceAndTheTokenIsLeftAsItWas) {
  // Has to be set before the library starts, because starting with the UI on initialises the back
  // end once, and this test expects no initialisation.
  PlatConfig().noUi = 1;
  StartWithOneToken();
  u8 pin[64], data[64];
  u32 pinLen = sizeof pin, dataLen = sizeof data, slot = 0;
  EXPECT_EQ(SlotUiGetPin(1, 1, 0, pin, &pinLen), UI_ERR_NO_UI);
  EXPECT_EQ(SlotUiChangeLabel(1), UI_ERR_NO_UI);
  EXPECT_EQ(SlotUiUnblockPin(1), UI_ERR_NO_UI);
  EXPECT_EQ(SlotUiGetRemoteUnblockPin(1, pin, &pinLen, data, &dataLen), UI_ERR_NO_UI);
  EXPECT_EQ(SlotUiPrompt(1, 2, reinterpret_cast<const u8 *>("text"), 4), UI_ERR_NO_UI);
  EXPECT_EQ(SlotUiSetLang(1), 0u);
  EXPECT_EQ(SlotUiSelToken(&slot), 0u) << "one token: no dialog";
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(Label(), "TALV Token");
  EXPECT_TRUE(backend_.Seen().empty());
  EXPECT_EQ(backend_.Inits(), 0u) << "the back end is never started";
}

TEST_F(SlotUiTest, PinDialogHandsThePinOutWithinTheCallersRoom) {
  StartWithOneToken();
  EXPECT_EQ(backend_.Inits(), 1u);
  // Kind 1 is the plain PIN dialog and kind 2 the confirming one; the third argument of
  // SlotUiGetPin, 0 or 1, chooses between them. Different PINs show which dialog was answered.
  backend_.Answer(1, Answered("123456"));
  backend_.Answer(2, Answered("654321"));
  u8 pin[64] = {};
  u32 len = sizeof pin;
  ASSERT_EQ(SlotUiGetPin(1, 1, 0, pin, &len), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pin), len), "123456");
  len = sizeof pin;
  ASSERT_EQ(SlotUiGetPin(1, 1, 1, pin, &len), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pin), len), "654321") << "the confirming dialog";
  // Six characters do not fit in five bytes. The call fails and leaves len at 5 instead of
  // reporting the length needed.
  len = 5;
  EXPECT_EQ(SlotUiGetPin(1, 1, 0, pin, &len), 0xE060300Cu);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(SlotUiGetPin(1, 3, 0, pin, &len), 0xE0603004u);
  EXPECT_EQ(SlotUiGetPin(1, 1, 0, nullptr, &len), 0xE0603004u);
  // The answer still carries a PIN, but the dialog's result decides: a cancel gives
  // SLOT_ERR_CANCELLED, and the result 4 below gives SLOT_ERR_UI.
  backend_.Answer(1, Answered("123456", {}, UI_RESULT_CANCELLED));
  EXPECT_EQ(SlotUiGetPin(1, 1, 0, pin, &len), SLOT_ERR_CANCELLED);
  backend_.Answer(1, Answered("123456", {}, 4));
  EXPECT_EQ(SlotUiGetPin(1, 1, 0, pin, &len), SLOT_ERR_UI);
  const BlkUiRequestTag r = backend_.Shown().back();
  EXPECT_EQ(r.uiMode, 1u);
  EXPECT_EQ(r.threadId[0], static_cast<u32>(GetCurrentThreadId()));
  // The family's limits.
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kLimits), 6u);
  // The limits are two adjacent words, the minimum first and the maximum four bytes later, here 6
  // and 16.
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kLimits + 4), 16u);
  EXPECT_GT(r.deviceInfoLength, 0u) << "the token's device information";
}

TEST_F(SlotUiTest, VerifyPinFollowsThePolicyAndTheWrongPinPrompt) {
  StartWithOneToken();
  const BlkUiVerifyPinParamTag param{0, 1};
  g_requirement = 0;
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &param), 0u) << "no PIN needed";
  EXPECT_TRUE(backend_.Shown().empty());

  // Requirement 1: a cached PIN serves without a dialog.
  g_requirement = 1;
  ASSERT_EQ(Verify("123456"), 0u);
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &param), 0u);
  EXPECT_TRUE(backend_.Shown().empty());

  // Nothing cached: the dialog; a wrong PIN, the prompt's first button, then the right PIN.
  ASSERT_EQ(SlotCachePinClr(1), 0u);
  // The first PIN dialog takes the queued 999999, button 1 asks again, and the second dialog falls
  // through to the standing 123456. That makes two PIN dialogs and one prompt.
  backend_.Queue(1, Answered("999999"));
  backend_.Queue(3, Button(1));
  backend_.Answer(1, Answered("123456"));
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &param), 0u);
  EXPECT_EQ(Kinds(1), 2u);
  ASSERT_EQ(Kinds(3), 1u);
  // Nothing had been shown before this call, so the order is PIN dialog, prompt, PIN dialog, and
  // index 1 is the prompt.
  const BlkUiRequestTag prompt = backend_.Shown()[1];
  // The low four bits of this status count the tries left, so they are masked out of the
  // comparison.
  EXPECT_EQ(UiField<u32>(&prompt, ui_offset::kPrompt) & 0xFFFFFFF0u, 0xE06163C0u) << "the wrong-PIN status";
  EXPECT_EQ(SlotCachePinVerify(1), 0u) << "the verified PIN is cached";

  // After a wrong PIN no prompt answer other than "again" counts as verified.
  g_requirement = 2;
  struct Case {
    u32 button;
    u32 rc;
  } cases[] = {{2, SLOT_ERR_CANCELLED}, {3, SLOT_ERR_CANCELLED}, {9, SLOT_ERR_CANCELLED}};
  for (const Case &c : cases) {
    // The standing answer is still the right PIN. If one of these buttons led to another round,
    // the call would return 0, so the cancelled code shows that the loop stopped.
    backend_.Queue(1, Answered("999999"));
    backend_.Queue(3, Button(c.button));
    EXPECT_EQ(SlotUiVerifyPin(1, 1, &param), c.rc) << "button " << c.button;
    // Each case uses up one try. Without this the wrong PINs would add up over the cases and could
    // block the PIN.
    ASSERT_EQ(Verify("123456"), 0u) << "tries restored";
  }
  // A fingerprint type on a token that verifies no fingerprints asks for the PIN.
  g_dialogTypes.clear();
  EXPECT_EQ(SlotUiVerifyPin(1, 6, &param), 0u);
  EXPECT_EQ(g_dialogTypes, std::vector<u32>{1});
  EXPECT_EQ(SlotUiVerifyPin(1, 1, nullptr), 0xE0603004u);
  slot_.UiVerifyPin = nullptr;
  Install();
  EXPECT_EQ(SlotUiVerifyPin(1, 1, &param), 0xE0600003u);
}

TEST_F(SlotUiTest, ChangeAndUnblockThroughDialogsClearTheCachedPin) {
  StartWithOneToken();
  ASSERT_EQ(Verify("123456"), 0u);
  // Kind 5 answers with the old PIN first and the new PIN second.
  backend_.Answer(5, Answered("999999", "654321"));
  EXPECT_EQ(SlotUiChangePin(1, 1) & 0xFFFFFFF0u, 0xE06163C0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "a wrong old PIN forgets the cached one";
  ASSERT_EQ(Verify("123456"), 0u);
  backend_.Answer(5, Answered("123456", "654321"));
  ASSERT_EQ(SlotUiChangePin(1, 1), 0u);
  // After a successful change the cached PIN is the old one and would fail on the token, so the
  // cache has to be empty.
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du);
  EXPECT_EQ(Verify("654321"), 0u);

  // Block the PIN, then unblock it with the administrator PIN from the dialog.
  u32 rc = 0;
  // rc starts at 0 so that the loop is entered, and it ends at the blocked status. The bound of 20
  // makes a token that never blocks fail the assertion below instead of looping forever.
  for (int i = 0; i < 20 && rc != 0xE0616983u; ++i) rc = Verify("000000");
  ASSERT_EQ(rc, 0xE0616983u);
  backend_.Answer(7, Answered("admin12345678", "111111"));
  ASSERT_EQ(SlotUiUnblockPin(1), 0u);
  EXPECT_EQ(Verify("111111"), 0u);
  const BlkUiRequestTag unblock = backend_.Shown().back();
  EXPECT_EQ(UiField<u32>(&unblock, ui_offset::kUnblockAdminLimits + 4), 16u);
  // Both PINs in this cancelled answer would be accepted, so 111111 still verifying afterwards
  // proves that the cancel stopped the unblock before it reached the token.
  backend_.Answer(7, Answered("admin12345678", "222222", UI_RESULT_CANCELLED));
  EXPECT_EQ(SlotUiUnblockPin(1), SLOT_ERR_CANCELLED);
  EXPECT_EQ(Verify("111111"), 0u);
}

TEST_F(SlotUiTest, LabelDialogWithinTheLimitsIsWrittenAndAnnounced) {
  // Forked before the library starts, so the child has library state of its own. The parent waits
  // for 'r' before its first label change and sends 'c' after the last.
  ForkedChild child([](ParentLink &parent) { return AwaitEvents(parent, 0x10); });
  StartWithOneToken();
  ASSERT_EQ(child.Receive(), 'r');
  const std::string tooLong(PlatConfig().labelMax + 1, 'L');
  backend_.Answer(8, Answered(tooLong, "123456"));
  EXPECT_EQ(SlotUiChangeLabel(1), 0xE0603004u) << "a back end that ignores the limits";
  // Kind 8 answers with the label first and the PIN second. The label is fine here and the PIN is
  // wrong, so the old label has to survive.
  backend_.Answer(8, Answered("Fresh", "999999"));
  EXPECT_EQ(SlotUiChangeLabel(1) & 0xFFFFFFF0u, 0xE06163C0u);
  EXPECT_EQ(Label(), "TALV Token");
  backend_.Answer(8, Answered("Fresh", "123456", UI_RESULT_CANCELLED));
  EXPECT_EQ(SlotUiChangeLabel(1), SLOT_ERR_CANCELLED);
  backend_.Answer(8, Answered("Fresh", "123456"));
  ASSERT_EQ(SlotUiChangeLabel(1), 0u);
  EXPECT_EQ(Label(), "Fresh");
  const BlkUiRequestTag r = backend_.Shown().back();
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kLabelLimits + 4), 32u) << "the family's limits";
  EXPECT_NE(UiField<u32>(&r, ui_offset::kLimits + 4), 0u) << "a Fat token asks for the PIN with it";
  child.Send('c');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SlotUiTest, PromptsLanguageAndRemoteUnblock) {
  StartWithOneToken();
  backend_.Answer(3, Button(2));
  EXPECT_EQ(SlotUiPrompt(0x1234, 7, reinterpret_cast<const u8 *>("hello"), 5), UI_PROMPT_BUTTON2);
  BlkUiRequestTag r = backend_.Shown().back();
  // A prompt is requested with mode 0, unlike the PIN dialog, whose request has mode 1 under the
  // same fixture.
  EXPECT_EQ(r.uiMode, 0u);
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kPrompt), 0x1234u);
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kPrompt + 4), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r) + ui_offset::kPrompt + 8, 5), "hello");
  const std::string longText(1025, 't');
  EXPECT_EQ(SlotUiPrompt(1, 2, reinterpret_cast<const u8 *>(longText.data()), 1025), UI_PROMPT_BUTTON2);
  // The text starts 8 bytes into the prompt and has room for 1024, so the word at 8 + 1024 = 1032
  // follows it. With 1025 characters that word is 0, yet the prompt is still shown and its button
  // returned.
  EXPECT_EQ(UiField<u32>(&backend_.Shown().back(), ui_offset::kPrompt + 1032), 0u) << "a longer text is left out";
  EXPECT_EQ(SlotUiPrompt(0xE0603010, 0, nullptr, 0), 0xE0603004u);

  UiAnswer lang;
  backend_.Answer(10, lang);
  EXPECT_EQ(SlotUiSetLang(2), 0u);
  EXPECT_EQ(UiField<u32>(&backend_.Shown().back(), ui_offset::kLangId), 2u);

  // The PIN and the extra data travel in separate fields of the answer and come out in separate
  // buffers, each with its own length.
  UiAnswer remote = Answered("135790");
  remote.data = {1, 2, 3};
  backend_.Answer(12, remote);
  u8 pin[16], data[16];
  u32 pinLen = sizeof pin, dataLen = sizeof data;
  ASSERT_EQ(SlotUiGetRemoteUnblockPin(1, pin, &pinLen, data, &dataLen), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pin), pinLen), "135790");
  EXPECT_EQ(std::vector<u8>(data, data + dataLen), (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(SlotUiGetRemoteUnblockPin(1, pin, &pinLen, nullptr, &dataLen), 0xE0603004u);
}

TEST_F(SlotUiTest, ChoosingAmongTwoTokens) {
  StartWithOneToken();
  PlugSecondToken();
  ASSERT_EQ(WaitListed(2).size(), 2u);
  u32 slot = 0;
  backend_.Answer(9, Answered("no such token"));
  EXPECT_EQ(SlotUiSelToken(&slot), UI_ERR_NO_UI) << "a choice that matches no entry";
  // The list the user saw: one text per token; choose the second.
  const BlkUiRequestTag list = backend_.Shown().back();
  // The texts lie one after another, each ended by a zero byte, so the second starts at
  // first.size() + 1. The pointer stays valid through later dialogs because list is a copy of the
  // request.
  const char *texts = reinterpret_cast<const char *>(&list) + ui_offset::kTokenList;
  const std::string first = texts, second = texts + first.size() + 1;
  EXPECT_EQ(first.rfind("SN: ", 0), 0u);
  EXPECT_NE(first.find(" Name: TALV Token"), std::string::npos);
  // The choice comes back as text and is matched against the entries, so two equal texts could not
  // be told apart.
  EXPECT_NE(first, second);
  backend_.Answer(9, Answered(second));
  ASSERT_EQ(SlotUiSelToken(&slot), 0u);
  EXPECT_EQ(slot, 2u);
  backend_.Answer(9, Answered(first, {}, UI_RESULT_CANCELLED));
  EXPECT_EQ(SlotUiSelToken(&slot), SLOT_ERR_CANCELLED);
  EXPECT_EQ(SlotUiSelToken(nullptr), 0xE0603004u);
}

TEST_F(SlotUiTest, ModalDialogEndsWhenTheTokenIsPulled) {
  StartWithOneToken();
  // Nobody answers; the token leaves while the dialog is open.
  UiAnswer silent;
  // Result 0 means the dialog has not been answered, so it stays open, here for up to 1000 waits.
  silent.result = 0;
  backend_.Answer(1, silent);
  backend_.SetOpenWaits(1000);
  bool pulled = false;
  // Pulls the token once, on the third wait, when the dialog is surely open.
  backend_.OnWait([&](u32 n) {
    if (n != 3 || pulled) return;
    pulled = host_.Pull(session_);
    // The device layer learns of the removal on the bus's thread.
    u32 state = 1;
    // Holds the dialog's wait until the device layer reports state 8 or an error, for about two
    // seconds at most. Otherwise the dialog could go on waiting before the removal is known.
    for (int i = 0; i < 2000 && state != 8; ++i) {
      if (DrvCheckDevice(1, &state) != 0) break;
      if (state != 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  u8 pin[64];
  u32 len = sizeof pin;
  EXPECT_EQ(SlotUiGetPin(1, 1, 0, pin, &len), SLOT_ERR_CANCELLED);
  EXPECT_TRUE(pulled);
  // Fewer than 1000 waits shows that the removal ended the dialog, not the end of its scripted
  // open time.
  EXPECT_LT(backend_.Waits(), 1000u);
}

TEST_F(SlotUiTest, ConfirmationOnTheTokenShowsATipWithTheDeviceInformation) {
  StartWithOneToken();
  // Initialising asks for the token's button while the view shows the tip: pressed after two polls.
  card_->button().setMode(fc::Button::Mode::Manual);
  card_->button().queue(fc::ButtonStep{2, fc::UserAction::Press, 0});
  BlkTokenInitTag init{};
  // Neither a label nor a user PIN is given, so the button is the one thing the user has to
  // supply.
  init.labelLen = init.userPinLen = kTokenInitNone;
  ASSERT_EQ(SlotInitToken(1, &init), 0u);
  std::vector<BlkUiRequestTag> tips;
  u32 modalWaits = 0;
  for (const auto &s : backend_.Seen()) {
    // The back end records its calls by stage. The request is taken from the prepare stage, and
    // the modal stage is counted separately to show that the tip was up during a single wait.
    if (s.call == "prepare" && s.request.kind == 0x10004) tips.push_back(s.request);
    modalWaits += s.call == "modal" && s.request.kind == 0x10004;
  }
  ASSERT_FALSE(tips.empty()) << "the token asks for its button";
  EXPECT_EQ(modalWaits, 1u) << "the wait for the button runs while the tip is shown";
  EXPECT_GE(backend_.Waits(), 1u);
  // The device information: elements {u16 tag, u16 length, value}, the media id first.
  ASSERT_GT(tips[0].deviceInfoLength, 4u);
  // The length is checked against the header size and the buffer before the element is read. The
  // fields are copied out because they need not be aligned.
  ASSERT_LE(tips[0].deviceInfoLength, 512u);
  u16 tag = 0, len = 0;
  std::memcpy(&tag, tips[0].deviceInfo, 2);
  std::memcpy(&len, tips[0].deviceInfo + 2, 2);
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(std::string(tips[0].deviceInfo + 4, len), "TALV0000000000000001");

  // The user refuses on the token: the initialisation fails and says so.
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Refuse, 0});
  EXPECT_NE(SlotInitToken(1, &init), 0u);
}

}  // namespace
}  // namespace talv::slot_testing
