// The request builders against the scripted back end: every request kind answered, cancelled, ended and
// failed, modal and not; the header and payload the back end sees; records from the back end read within
// their fields; tips and the wait for the user.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/runtime/clock.h"
#include "common/runtime/qe_os.h"
#include "token/shared/slot_result.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "token/common/token_records.h"

namespace {

using talv::ui_testing::ScriptedUiBackend;
using talv::ui_testing::UiAnswer;

// The text has no NUL inside its 12 bytes, so a std::string built from the pointer alone holds all
// of it, and sizeof minus 1 leaves out just the terminator.
const char kDeviceInfo[] = "\x01\x05TOKEN\x02\x03SN1";

// The user limits (6 to 16), administrator limits (8 to 20) and label limits (1 to 32) differ in
// each bound, so a test that reads one number back from a request can tell which pair the builder
// copied. The confirm flag is set, so a request that carries 0 there shows that the builder left
// it out.
BlkUiConfigTag Config(u32 uiMode) {
  BlkUiConfigTag cfg{};
  cfg.slot = 3;
  cfg.uiMode = uiMode;
  cfg.confirmFlag = 1;
  std::memcpy(cfg.deviceText, kDeviceInfo, sizeof kDeviceInfo - 1);
  cfg.deviceTextLen = sizeof kDeviceInfo - 1;
  cfg.userPinMin = 6, cfg.userPinMax = 16;
  cfg.adminPinMin = 8, cfg.adminPinMax = 20;
  cfg.labelMin = 1, cfg.labelMax = 32;
  return cfg;
}

// The length comes from the record and not from a NUL, so a record whose len is 0 after a failed
// call reads as an empty string.
std::string Text(const BlkUiPinRecordTag &r) { return std::string(r.text, r.len); }
std::string Text(const BlkUiLabelRecordTag &r) { return std::string(r.text, r.len); }

// Members are built before SetUp and destroyed after TearDown, so the scripted back end is in
// place through both UiMidInit calls.
class UiDialogTest : public ::testing::Test {
 protected:
  // A first argument of 0 turns the dialogs on; 1 selects the mode without a UI, in which the back
  // end is not reached.
  void SetUp() override { UiMidInit(0, 0, nullptr); }
  // The mode outlives the fixture, so it goes back to 1 here and a later test does not inherit
  // dialogs from this one.
  void TearDown() override { UiMidInit(1, 0, nullptr); }
  // A modal request that no answer ends pauses between device checks: on this clock, not in real time.
  qe::testing::FakeClock clock_;
  // Declared after clock_, so it is destroyed first and the clock it was given outlives it.
  qe::ScopedClock scoped_{clock_};
  ScriptedUiBackend backend_;
};

// Each dialog builder, run on one configuration; `check` looks at the outputs after a done answer.
struct Dialog {
  // The bare kind number. It selects the scripted answer as it stands, while the request carries
  // it with 0x10000 added.
  u32 kind;
  const char *name;
  // Returns the builder's code and writes the output records into `out` as one string. The lambdas
  // capture nothing, which is what lets them convert to a plain function pointer.
  u32 (*run)(const BlkUiConfigTag *cfg, std::string *out);
  // Compared only when the builder returns 0.
  std::string expected;
};

// Kind 8 stands here twice because the label dialog with a PIN and the one without share it. Kinds
// 3, 4, 9, 10 and 11 have other signatures or outputs and get tests of their own below.
const Dialog kDialogs[] = {
    {1, "GetPin", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag pin{};
       // The 2 is the PIN type and the 7 the PIN flag; InputsSitAtTheirOffsets checks where each
       // of them lands.
       u32 rc = UiMidGetPin(c, 2, 7, &pin);
       *o = Text(pin);
       return rc;
     }, "PIN-1"},
    {2, "GetPinConfirm", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag pin{};
       u32 rc = UiMidGetPinConfirm(c, &pin);
       *o = Text(pin);
       return rc;
     }, "PIN-1"},
    {5, "GetChangePin", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag a{}, b{};
       u32 rc = UiMidGetChangePin(c, 1, &a, &b);
       *o = Text(a) + "/" + Text(b);
       return rc;
     }, "PIN-1/PIN-2"},
    {6, "GetFirstChangePin", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag a{}, b{};
       u32 rc = UiMidGetFirstChangePin(c, 2, &a, &b);
       *o = Text(a) + "/" + Text(b);
       return rc;
     }, "PIN-1/PIN-2"},
    {7, "GetUnblockPin", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag a{}, b{};
       u32 rc = UiMidGetUnblockPin(c, &a, &b);
       *o = Text(a) + "/" + Text(b);
       return rc;
     }, "PIN-1/PIN-2"},
    {8, "GetChangeLabel", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag pin{};
       BlkUiLabelRecordTag label{};
       // The builder takes the PIN record first, but the back end's first text is the label and
       // its second the PIN. With the answers PIN-1 and PIN-2 the label therefore reads PIN-1.
       u32 rc = UiMidGetChangeLabel(c, &pin, &label);
       *o = Text(label) + "/" + Text(pin);
       return rc;
     }, "PIN-1/PIN-2"},
    {8, "GetChangeLabelWithoutPin", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiLabelRecordTag label{};
       // Without a PIN the label is still the first text of the answer.
       u32 rc = UiMidGetChangeLabelWithoutPin(c, &label);
       *o = Text(label);
       return rc;
     }, "PIN-1"},
    {12, "GetRemoteUnblockPin", [](const BlkUiConfigTag *c, std::string *o) {
       BlkUiPinRecordTag pin{};
       u8 data[16] = {};
       u32 len = sizeof data;
       // `len` goes in as the room, 16, and comes out as the number of bytes delivered, 4 for
       // DATA. It is used for the string only after success, since a refused call can leave a
       // length larger than the buffer.
       u32 rc = UiMidGetRemoteUnblockPin(c, &pin, data, &len);
       *o = Text(pin) + "/" + std::string(reinterpret_cast<char *>(data), rc == 0 ? len : 0);
       return rc;
     }, "PIN-1/DATA"},
};

// Two modes, eight dialogs and five outcomes make 80 runs, and each must show exactly one request,
// whatever its outcome.
TEST_F(UiDialogTest, EveryDialogKindAnsweredCancelledEndedAndFailedModalAndNot) {
  // Pairs the result word the view leaves with the code the builder returns. The words 3 and 7
  // both come back as the general UI failure.
  struct Outcome {
    u32 result;
    u32 rc;
  } outcomes[] = {{UI_RESULT_DONE, 0},
                  {UI_RESULT_CANCELLED, SLOT_ERR_CANCELLED},
                  {UI_RESULT_ENDED, SLOT_ERR_UI_ENDED},
                  {3, SLOT_ERR_UI},
                  {7, SLOT_ERR_UI}};
  for (u32 mode : {0u, 1u}) {
    const BlkUiConfigTag cfg = Config(mode);
    for (const Dialog &d : kDialogs) {
      for (const Outcome &o : outcomes) {
        UiAnswer a;
        a.result = o.result;
        a.first = "PIN-1";
        a.second = "PIN-2";
        a.data = {'D', 'A', 'T', 'A'};
        // The answer has to be in place before the builder runs, because the builder returns only
        // once the dialog is over. All dialogs get the same answer, and each takes the parts it
        // has outputs for.
        backend_.Answer(d.kind, a);
        std::string out;
        // Requests pile up over the whole test, so each run is measured against the count just
        // before it.
        const size_t before = backend_.Shown().size();
        EXPECT_EQ(d.run(&cfg, &out), o.rc) << d.name << " mode " << mode << " result " << o.result;
        if (o.rc == 0) {
          EXPECT_EQ(out, d.expected) << d.name;
        }
        const auto shown = backend_.Shown();
        // An assertion and not an expectation: back() on an empty list would be undefined.
        ASSERT_EQ(shown.size(), before + 1) << d.name;
        // Refers into the local copy `shown`, which lives to the end of this round.
        const BlkUiRequestTag &r = shown.back();
        // For example, kind 12 appears in the request as 0x1000C.
        EXPECT_EQ(r.kind, 0x10000 + d.kind);
        EXPECT_EQ(r.uiMode, mode);
        EXPECT_EQ(r.confirmFlag, 1u) << "a PIN dialog of a confirming token";
        // A dialog puts the calling thread's id in both words. The waiting tip differs: its first
        // word is the id plus 1.
        EXPECT_EQ(r.threadId[0], static_cast<u32>(GetCurrentThreadId()));
        EXPECT_EQ(r.threadId[1], r.threadId[0]);
        EXPECT_EQ(std::string(r.deviceInfo, r.deviceInfoLength), std::string(kDeviceInfo));
      }
    }
  }
}

// No answers are scripted and the return codes are ignored; only the requests matter. Seven
// builder calls give r[0] to r[6] in call order, so a call added or moved above shifts the indexes
// below.
TEST_F(UiDialogTest, InputsSitAtTheirOffsets) {
  const BlkUiConfigTag cfg = Config(0);
  BlkUiPinRecordTag a{}, b{};
  BlkUiLabelRecordTag label{};
  UiMidGetPin(&cfg, 2, 0x55, &a);
  UiMidGetPin(&cfg, 1, 0, &a);
  UiMidGetChangePin(&cfg, 2, &a, &b);
  UiMidGetUnblockPin(&cfg, &a, &b);
  UiMidGetChangeLabelWithoutPin(&cfg, &label);
  UiMidGetChangeLabel(&cfg, &a, &label);
  u8 data[8];
  u32 len = sizeof data;
  UiMidGetRemoteUnblockPin(&cfg, &a, data, &len);
  const auto r = backend_.Shown();
  ASSERT_EQ(r.size(), 7u);
  using namespace ui_offset;
  // Reads a 32-bit word at a byte offset counted from the start of the request. In a pair of
  // limits the minimum comes first and the maximum 4 bytes later.
  auto u = [](const BlkUiRequestTag &q, u32 at) { return UiField<u32>(&q, at); };
  EXPECT_EQ(u(r[0], kLimits), 8u) << "administrator limits for PIN type 2";
  EXPECT_EQ(u(r[0], kLimits + 4), 20u);
  EXPECT_EQ(u(r[0], kPinFlag), 0x55u);
  EXPECT_EQ(u(r[0], kPinType), 2u);
  // PIN type 1 selects the user limits, so the minimum is 6 where type 2 gave 8.
  EXPECT_EQ(u(r[1], kLimits), 6u);
  EXPECT_EQ(u(r[2], kChangeType), 2u);
  EXPECT_EQ(u(r[2], kChangeLimits + 4), 20u);
  EXPECT_EQ(u(r[3], kLimits + 4), 16u);
  // An unblock request carries two pairs: the user limits for the new PIN in the usual place, and
  // the administrator limits at an offset of their own.
  EXPECT_EQ(u(r[3], kUnblockAdminLimits), 8u);
  EXPECT_EQ(u(r[4], kLimits + 4), 0u) << "no PIN limits without a PIN";
  EXPECT_EQ(u(r[4], kLabelLimits + 4), 32u);
  EXPECT_EQ(u(r[5], kLimits + 4), 16u);
  EXPECT_EQ(u(r[6], kRemoteLimits), 6u);
}

// The back end's records are checked before anything is copied out: a text that is too long is
// refused as a whole and not cut.
TEST_F(UiDialogTest, RecordsFromTheBackEndAreReadWithinTheirFields) {
  const BlkUiConfigTag cfg = Config(1);
  UiAnswer a;
  a.first = std::string(33, '7');  // fills the PIN field without its NUL
  backend_.Answer(1, a);
  BlkUiPinRecordTag pin{};
  EXPECT_EQ(UiMidGetPin(&cfg, 1, 0, &pin), SLOT_ERR_UI);
  // The braces make a copy, so the macro binds its reference to that copy and not to the record's
  // field.
  EXPECT_EQ(u32{pin.len}, 0u) << "nothing handed out";
  a.first = std::string(32, '7');
  backend_.Answer(1, a);
  ASSERT_EQ(UiMidGetPin(&cfg, 1, 0, &pin), 0u);
  // 32 characters are the longest PIN accepted: 33 failed above, and this one comes through whole.
  EXPECT_EQ(u32{pin.len}, 32u);

  // 65 characters are refused for a label, in the same way as 33 for a PIN.
  a.first = std::string(65, 'L');
  backend_.Answer(8, a);
  BlkUiLabelRecordTag label{};
  EXPECT_EQ(UiMidGetChangeLabelWithoutPin(&cfg, &label), SLOT_ERR_UI);
  a.first = "label";
  backend_.Answer(8, a);
  ASSERT_EQ(UiMidGetChangeLabelWithoutPin(&cfg, &label), 0u);
  EXPECT_EQ(Text(label), "label");

  // Remote-unblock data: at most 2048 bytes, and no more than the caller's room.
  a.first = "123456";
  a.data.assign(40, 0xAB);
  backend_.Answer(12, a);
  u8 data[64];
  // The room is 16 bytes and the answer holds 40. The call fails, but `len` comes back as 40, so a
  // caller can learn the size it needs.
  u32 len = 16;
  EXPECT_EQ(UiMidGetRemoteUnblockPin(&cfg, &pin, data, &len), 0xE0600005u);
  EXPECT_EQ(len, 40u);
  // Only the stated length is raised; the data stays at 40 bytes. 2049 exceeds both the limit of
  // 2048 and the caller's 64 bytes, and the code is the one for the limit, so the limit is checked
  // before the room.
  a.dataLen = 2049;
  backend_.Answer(12, a);
  // The call before left 40 here, so the room is set again.
  len = sizeof data;
  EXPECT_EQ(UiMidGetRemoteUnblockPin(&cfg, &pin, data, &len), 0xE0600004u);
}

// The prompt returns the user's choice and its failures through the same value. Buttons 1 to 3
// have answers of their own, a done result with button 9 gives the answer for others, and a cancel
// counts as button 2 even when the button word says 1.
TEST_F(UiDialogTest, PromptButtonsAndAnswers) {
  const BlkUiConfigTag cfg = Config(1);
  BlkUiPromptTag prompt{};
  prompt.code = 0xE06163C2;
  prompt.value = 9;
  std::memcpy(prompt.text, "wrong PIN", 9);
  // Nine bytes without a NUL: the text is delimited by its length alone.
  prompt.textLen = 9;
  struct Case {
    u32 result, button, answer;
  } cases[] = {{UI_RESULT_DONE, 1, UI_PROMPT_BUTTON1},     {UI_RESULT_DONE, 2, UI_PROMPT_BUTTON2},
               {UI_RESULT_DONE, 3, UI_PROMPT_BUTTON3},     {UI_RESULT_DONE, 9, UI_PROMPT_OTHER},
               {UI_RESULT_CANCELLED, 1, UI_PROMPT_BUTTON2}, {6, 1, SLOT_ERR_UI}};
  for (const Case &c : cases) {
    UiAnswer a;
    a.result = c.result;
    a.button = c.button;
    backend_.Answer(3, a);
    EXPECT_EQ(UiMidShowPromptMsg(&cfg, &prompt), c.answer) << c.result << "/" << c.button;
  }
  // Takes a copy of the last request, so it stays valid after the list it came from is gone.
  const BlkUiRequestTag r = backend_.Shown().back();
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kPrompt), 0xE06163C2u);
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kPrompt + 4), 9u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const u8 *>(&r) + ui_offset::kPrompt + 8, "wrong PIN", 9), 0);
  // The text starts at byte 8 and its length sits at 1032, which leaves 1032 - 8 = 1024 bytes for
  // the text.
  EXPECT_EQ(UiField<u32>(&r, ui_offset::kPrompt + 1032), 9u);
  EXPECT_EQ(r.confirmFlag, 0u) << "a prompt leaves the confirm flag";
}

// The token list block works both ways: the list goes in at its start, and the choice comes back
// in the same block at kUiTokenListChoice.
TEST_F(UiDialogTest, TokenChoiceAndLanguage) {
  u8 block[kUiTokenListSize] = {};
  // 13 characters and their NUL.
  std::memcpy(block, "SN: 1 Name: a", 14);
  UiAnswer a;
  a.first = "SN: 1 Name: a";
  backend_.Answer(9, a);
  ASSERT_EQ(UiMidGetSelToken(block), 0u);
  EXPECT_STREQ(reinterpret_cast<char *>(block + kUiTokenListChoice), "SN: 1 Name: a");
  // A choice longer than the block's last 260 bytes is cut to 259 and a NUL.
  a.first.assign(300, 'x');
  backend_.Answer(9, a);
  // Filled with a non-zero byte first, so the NUL that strnlen finds at index 259 must have been
  // written by the call and is not left over from the shorter choice.
  std::memset(block + kUiTokenListChoice, 'y', kUiTokenListSize - kUiTokenListChoice);
  ASSERT_EQ(UiMidGetSelToken(block), 0u);
  EXPECT_EQ(strnlen(reinterpret_cast<char *>(block + kUiTokenListChoice), 260), 259u);
  a.result = UI_RESULT_CANCELLED;
  backend_.Answer(9, a);
  EXPECT_EQ(UiMidGetSelToken(block), SLOT_ERR_CANCELLED);
  EXPECT_EQ(UiMidGetSelToken(nullptr), SLOT_ERR_INVALID_ARG);
  const BlkUiRequestTag r = backend_.Shown().back();
  EXPECT_EQ(r.kind, 0x10009u);
  // The choice area was overwritten, but the list at the start of the block is unchanged and
  // reaches the back end as it was given.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r) + ui_offset::kTokenList), "SN: 1 Name: a");

  // An answer with its default values counts as done.
  backend_.Answer(10, UiAnswer{});
  EXPECT_EQ(UiMidSetLangId(2), 0u);
  EXPECT_EQ(UiField<u32>(&backend_.Shown().back(), ui_offset::kLangId), 2u);
  UiAnswer cancel;
  cancel.result = UI_RESULT_CANCELLED;
  backend_.Answer(10, cancel);
  EXPECT_EQ(UiMidSetLangId(1), SLOT_ERR_CANCELLED);
  // The failure stays switched on for both calls below. The last answers scripted for kinds 9 and
  // 10 were cancels, so a show that fails takes precedence over the scripted answer.
  backend_.FailShow(true);
  EXPECT_EQ(UiMidSetLangId(1), SLOT_ERR_UI);
  EXPECT_EQ(UiMidGetSelToken(block), SLOT_ERR_UI);
}

// The dialogs fail with a code of their own in this mode, while the language setting and the tip
// calls report success, so a caller can go through its tip sequence unchanged.
TEST_F(UiDialogTest, NoUiModeAnswersEveryDialogAtOnce) {
  // Overrides the mode that SetUp chose.
  UiMidInit(1, 0, nullptr);
  const BlkUiConfigTag cfg = Config(1);
  for (const Dialog &d : kDialogs) {
    std::string out;
    EXPECT_EQ(d.run(&cfg, &out), UI_ERR_NO_UI) << d.name;
  }
  BlkUiPromptTag prompt{};
  EXPECT_EQ(UiMidShowPromptMsg(&cfg, &prompt), UI_ERR_NO_UI);
  u8 block[kUiTokenListSize] = {};
  EXPECT_EQ(UiMidGetSelToken(block), UI_ERR_NO_UI);
  EXPECT_EQ(UiMidSetLangId(1), 0u);
  // Starts as a non-null value, so the null found afterwards must have been written by the call.
  void *request = reinterpret_cast<void *>(1);
  EXPECT_EQ(UiMidWaitingTipPre(&cfg, 5, &request), 0u);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(UiMidWaitingTipShow(request, 5), 0u);
  EXPECT_EQ(UiMidWaitingTipEnd(&request), 0u);
  // With the UI on, a null request is SLOT_ERR_INVALID_INDEX here, as
  // ConfirmTipWaitKeepsTheKindAndReportsCancelAndClose shows.
  EXPECT_EQ(UiMidConfirmTipWait(nullptr, 10), 0u);
  EXPECT_TRUE(backend_.Seen().empty()) << "the back end is never reached";
}

TEST_F(UiDialogTest, DeviceInformationLongerThanItsFieldFailsEveryBuilder) {
  BlkUiConfigTag cfg = Config(1);
  // Only the stated length grows; the text itself is still the 12 bytes from Config. The builders
  // must refuse on the length alone, before the back end sees a request.
  cfg.deviceTextLen = 513;
  for (const Dialog &d : kDialogs) {
    std::string out;
    EXPECT_EQ(d.run(&cfg, &out), 0xE0600004u) << d.name;
  }
  u8 tip[kUiTipSize] = {};
  void *request = nullptr;
  EXPECT_EQ(UiMidConfirmTipPre(&cfg, tip, &request), 0xE0600004u);
  // The refused call hands out no request, so there is nothing to end.
  EXPECT_EQ(request, nullptr);
  EXPECT_TRUE(backend_.Seen().empty());
}

// Calls the header builder directly, without a back end. One request serves for all the calls and
// is not cleared between them, so each expectation on the confirm flag depends on the value the
// call before left there.
TEST(UiHeaderTest, KindModeThreadAndConfirmFlag) {
  BlkUiRequestTag r{};
  BlkUiConfigTag cfg{};
  cfg.uiMode = 1;
  cfg.confirmFlag = 1;
  // The header starts 4 bytes into the request, after its first word.
  u8 *header = reinterpret_cast<u8 *>(&r) + 4;
  // 0 and 13 lie just outside the kinds used in these tests, 1 to 12.
  EXPECT_EQ(UiUtilsFillHeader(13, &cfg, header), SLOT_ERR_UI);
  EXPECT_EQ(UiUtilsFillHeader(0, &cfg, header), SLOT_ERR_UI);
  ASSERT_EQ(UiUtilsFillHeader(4, &cfg, header), 0u);
  EXPECT_EQ(r.kind, 0x10004u);
  EXPECT_EQ(r.uiMode, 1u);
  EXPECT_EQ(r.confirmFlag, 0u) << "a tip keeps the request's flag";
  ASSERT_EQ(UiUtilsFillHeader(12, &cfg, header), 0u);
  EXPECT_EQ(r.confirmFlag, 1u);
  cfg.confirmFlag = 0;
  ASSERT_EQ(UiUtilsFillHeader(12, &cfg, header), 0u);
  EXPECT_EQ(r.confirmFlag, 1u) << "a flag already set stays";
  // With the configuration's flag at 0, a 7 in this word does not survive a request of kind 1,
  // whereas the 1 above survived one of kind 12.
  r.confirmFlag = 7;
  ASSERT_EQ(UiUtilsFillHeader(1, &cfg, header), 0u);
  EXPECT_EQ(r.confirmFlag, 0u);
}

// Follows one tip through its whole life. The first byte of the tip block is 4 at the prepare and
// 5 at the show, which tells the two blocks apart in the recorded requests.
TEST_F(UiDialogTest, ConfirmationTipCarriesTheDeviceInformation) {
  const BlkUiConfigTag cfg = Config(0);
  u8 tip[kUiTipSize] = {};
  tip[0] = 4;
  void *request = nullptr;
  ASSERT_EQ(UiMidConfirmTipPre(&cfg, tip, &request), 0u);
  ASSERT_NE(request, nullptr);
  tip[0] = 5;
  ASSERT_EQ(UiMidConfirmTipShow(request, tip), 0u);
  ASSERT_EQ(UiMidConfirmTipUpdate(request), 0u);
  // Takes the request by value, so the request stays allocated; UiMidConfirmTipEnd takes its
  // address, releases it and sets the pointer to null. The back end sees an end from both.
  ASSERT_EQ(UiMidConfirmTipEnd2(request), 0u);
  ASSERT_EQ(UiMidConfirmTipEnd(&request), 0u);
  EXPECT_EQ(request, nullptr);
  const auto seen = backend_.Seen();
  std::string calls;
  for (const auto &s : seen) calls += s.call + " ";
  EXPECT_EQ(calls, "prepare show update end end ");
  // Every recorded call keeps its own copy of the request, which is why the 4 from the prepare can
  // still be read after the show changed it to 5.
  const BlkUiRequestTag &pre = seen[0].request;
  EXPECT_EQ(pre.kind, 0x10004u);
  EXPECT_EQ(pre.confirmFlag, 0u) << "the token confirms, not the view";
  EXPECT_EQ(std::string(pre.deviceInfo, pre.deviceInfoLength), std::string(kDeviceInfo));
  EXPECT_EQ(pre.payload[0], 4);
  EXPECT_EQ(seen[1].request.payload[0], 5) << "the new tip block is shown";

  // The waiting tip marks its thread words.
  ASSERT_EQ(UiMidWaitingTipPre(&cfg, 0x77, &request), 0u);
  const BlkUiRequestTag wait = backend_.Seen().back().request;
  EXPECT_EQ(wait.kind, 0x1000Bu);
  EXPECT_EQ(wait.threadId[0], static_cast<u32>(GetCurrentThreadId()) + 1);
  EXPECT_EQ(UiField<u32>(&wait, ui_offset::kWaitValue), 0x77u);
  ASSERT_EQ(UiMidWaitingTipShow(request, 0x78), 0u);
  ASSERT_EQ(UiMidWaitingTipEnd(&request), 0u);

  // From here the prepare fails, and the caller must be left with a null request and not one it
  // would have to end.
  backend_.FailPrepare(true);
  EXPECT_EQ(UiMidConfirmTipPre(&cfg, tip, &request), SLOT_ERR_UI);
  EXPECT_EQ(request, nullptr);
}

TEST_F(UiDialogTest, ConfirmTipWaitKeepsTheKindAndReportsCancelAndClose) {
  const BlkUiConfigTag cfg = Config(0);
  u8 tip[kUiTipSize] = {};
  void *request = nullptr;
  ASSERT_EQ(UiMidConfirmTipPre(&cfg, tip, &request), 0u);
  // The test writes the result word itself, in place of a view where the user has acted.
  auto *r = static_cast<BlkUiRequestTag *>(request);
  // The number of waits that still find the view open: the first wait below returns 0 and the
  // second finds it closed.
  backend_.SetOpenWaits(1);
  EXPECT_EQ(UiMidConfirmTipWait(request, 10), 0u);
  r->result = UI_RESULT_CANCELLED;
  // The result word already says cancelled, yet the code is the UI failure: a closed view takes
  // precedence over the word.
  EXPECT_EQ(UiMidConfirmTipWait(request, 10), SLOT_ERR_UI) << "the second wait finds the view closed";
  EXPECT_EQ(r->kind, 0x10004u);
  EXPECT_EQ(UiMidConfirmTipWait(nullptr, 10), SLOT_ERR_INVALID_INDEX);
  // With the view open again, the same cancelled word is now reported as a cancel.
  backend_.SetOpenWaits(100);
  EXPECT_EQ(UiMidConfirmTipWait(request, 10), SLOT_ERR_CANCELLED);
  EXPECT_EQ(UiMidConfirmTipEnd(&request), 0u);
}

// A poll that asks again `rounds` times; counts its calls and the cancels.
struct Poller {
  // With `rounds` at 3 the poll asks again after calls 1, 2 and 3 and stops at the fourth, so
  // there is one call more than there are rounds.
  int rounds = 0, calls = 0, cancels = 0;
  // Cancel receives no context pointer, so it finds its counters through this one.
  static Poller *current;
  static u32 Poll(u32, void *, void *context, u32 *status, u32 *again) {
    auto *p = static_cast<Poller *>(context);
    ++p->calls;
    *status += 1;
    *again = p->calls <= p->rounds ? 1 : 0;
    return 0;
  }
  static u32 Cancel(u32, u32) {
    ++current->cancels;
    return 0;
  }
};
Poller *Poller::current = nullptr;

// One tip request serves for all the waits here. Its result word and the number of open waits
// carry over, so each step sets those it depends on.
TEST_F(UiDialogTest, ModalWaitForTheUser) {
  const BlkUiConfigTag cfg = Config(1);
  u8 tip[kUiTipSize] = {};
  void *request = nullptr;
  ASSERT_EQ(UiMidConfirmTipPre(&cfg, tip, &request), 0u);

  // The poll decides: it stops asking after three more rounds.
  Poller p{3};
  // Must be set before a wait can cancel. The later assignments to `p` reset its counters but keep
  // its address, so this pointer stays right.
  Poller::current = &p;
  u32 status = 10;
  EXPECT_EQ(UiMidGetUserOperation(3, request, Poller::Poll, Poller::Cancel, &p, &status), 0u);
  EXPECT_EQ(p.calls, 4);
  EXPECT_EQ(status, 11u) << "each round starts from the caller's value";
  // The user cancels in the view: the token is told.
  p = Poller{100};
  static_cast<BlkUiRequestTag *>(request)->result = UI_RESULT_CANCELLED;
  EXPECT_EQ(UiMidGetUserOperation(3, request, Poller::Poll, Poller::Cancel, &p, &status), SLOT_ERR_CANCELLED);
  EXPECT_EQ(p.cancels, 1);
  // The view closes while the poll still asks: failure, and the token is told.
  p = Poller{100};
  // Clears the cancel from the step before, which would otherwise end this wait too.
  static_cast<BlkUiRequestTag *>(request)->result = 0;
  backend_.SetOpenWaits(5);
  EXPECT_EQ(UiMidGetUserOperation(3, request, Poller::Poll, Poller::Cancel, &p, &status), SLOT_ERR_UI);
  // Five waits find the view open and each runs the poll once; the sixth finds it closed.
  EXPECT_EQ(p.calls, 5);
  EXPECT_EQ(p.cancels, 1);
  // Done or ended in the view ends the wait.
  for (u32 word : {UI_RESULT_DONE, UI_RESULT_ENDED}) {
    p = Poller{100};
    static_cast<BlkUiRequestTag *>(request)->result = word;
    EXPECT_EQ(UiMidGetUserOperation(3, request, Poller::Poll, nullptr, &p, &status), 0u);
    // The result word is looked at before the first poll, so a view that has already finished
    // costs no call to the token. No cancel function is needed either.
    EXPECT_EQ(p.calls, 0);
  }
  EXPECT_EQ(UiMidConfirmTipEnd(&request), 0u);

  // A modal dialog ended from outside: 0 inside the wait, 0xE0603014 for the caller.
  UiAnswer ended;
  ended.result = UI_RESULT_ENDED;
  backend_.Answer(1, ended);
  BlkUiPinRecordTag pin{};
  EXPECT_EQ(UiMidGetPin(&cfg, 1, 0, &pin), SLOT_ERR_UI_ENDED);
  // A modal dialog nobody answers, without a device layer to ask: the view's close ends it, after 100 ms
  // pauses on the runtime's clock.
  UiAnswer silent;
  // A result word of 0 means that no answer has come yet.
  silent.result = 0;
  backend_.Answer(1, silent);
  backend_.SetOpenWaits(4);
  // Only the difference counts, because earlier waits may already have paused on this clock.
  const u32 sleeps = clock_.Sleeps();
  EXPECT_EQ(UiMidGetPin(&cfg, 1, 0, &pin), SLOT_ERR_UI);
  // One pause for each of the four waits that found the view open.
  EXPECT_EQ(clock_.Sleeps() - sleeps, 4u);
}

}  // namespace
