/*
 * Checks the tip, key-press and user-operation calls without a scripted view: first in the mode
 * without a UI, then against the build's own back end, which writes no result. The waits run
 * ScriptedPoll, which receives a PollScript as its context; the script fixes how many rounds are
 * asked for and which call fails, and collects what the poll was given. The UI mode outlives a
 * single call, so tests that depend on it set it first and TearDown puts it back to 1.
 */
#include <gtest/gtest.h>

#include "token/shared/slot_result.h"
#include "token/shared/ui_request.h"
#include "token/common/token_records.h"

namespace {

// A poll that asks for `rounds` more calls, recording the status each call was given.
struct PollScript {
  int rounds = 0;
  int calls = 0;
  // Counted from 1; 0 means that no call fails.
  u32 failOnCall = 0;
  std::vector<u32> given;
};

// Notes the incoming status before overwriting it, so a test can see what the wait passed in. A
// failing call returns early and leaves both outputs as they were.
u32 ScriptedPoll(u32, void *, void *context, u32 *status, u32 *again) {
  auto *p = static_cast<PollScript *>(context);
  ++p->calls;
  p->given.push_back(*status);
  if (p->failOnCall != 0 && static_cast<u32>(p->calls) == p->failOnCall) return 0xE0616985;
  *status = 10 + p->calls;
  *again = p->calls <= p->rounds ? 1 : 0;
  return 0;
}

class UiRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { UiMidInit(1, 0, nullptr); }
};

TEST_F(UiRequestTest, TipsInNoUiModeSucceedWithoutARequest) {
  // UiMidInit and UiMidFinal report success as 1, unlike the tip calls, where 0 is success.
  ASSERT_EQ(UiMidInit(1, 2137677107, nullptr), 1u);
  u8 tip[kUiTipSize] = {};
  void *request = reinterpret_cast<void *>(1);
  // A null configuration is accepted in this mode.
  EXPECT_EQ(UiMidConfirmTipPre(nullptr, tip, &request), 0u);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(UiMidConfirmTipShow(request, tip), 0u);
  EXPECT_EQ(UiMidConfirmTipUpdate(request), 0u);
  EXPECT_EQ(UiMidConfirmTipEnd2(request), 0u);
  EXPECT_EQ(UiMidConfirmTipEnd(&request), 0u);
  EXPECT_EQ(UiMidFinal(), 1u);
}

// Three rounds make four calls and a final status of 14; no rounds still make one call and 11. In
// the last case the second call fails, and its code comes back unchanged with no further call.
TEST_F(UiRequestTest, KeyPressWaitRunsThePollUntilItStopsAsking) {
  struct Case {
    int rounds;
    u32 failOnCall;
    u32 rc;
    int calls;
  } cases[] = {{3, 0, 0, 4}, {0, 0, 0, 1}, {5, 2, 0xE0616985, 2}};
  for (const Case &c : cases) {
    PollScript p{c.rounds, 0, c.failOnCall, {}};
    u32 status = 64;
    EXPECT_EQ(UiMidGetKeyPressStatus(1, nullptr, ScriptedPoll, &p, &status), c.rc);
    EXPECT_EQ(p.calls, c.calls);
    // Every round starts from the caller's value.
    for (u32 g : p.given) EXPECT_EQ(g, 64u);
    // After a failure the status is left unchecked.
    if (c.rc == 0) {
      EXPECT_EQ(status, 10u + c.calls);
    }
  }
  EXPECT_EQ(UiMidGetKeyPressStatus(1, nullptr, nullptr, nullptr, nullptr), SLOT_ERR_INVALID_ARG);
}

TEST_F(UiRequestTest, UserOperationInNoUiModeIsTheKeyPressWait) {
  UiMidInit(1, 0, nullptr);
  PollScript p{2, 0, 0, {}};
  u32 status = 5;
  // 8 is no address of a request, so this works only if the wait leaves the pointer unread in this
  // mode.
  EXPECT_EQ(UiMidGetUserOperation(3, reinterpret_cast<void *>(8), ScriptedPoll, nullptr, &p, &status), 0u);
  EXPECT_EQ(p.calls, 3);
}

TEST_F(UiRequestTest, WithTheBackEndOfThisBuildDialogsAndWaitsFail) {
  // The exported back end does nothing: no result word is ever written and no callback is run.
  UiMidInit(0, 0, nullptr);
  BlkUiConfigTag cfg{};
  cfg.slot = 1;
  cfg.uiMode = 1;
  BlkUiPinRecordTag pin{};
  EXPECT_EQ(UiMidGetPin(&cfg, 1, 0, &pin), SLOT_ERR_UI) << "modal";
  cfg.uiMode = 0;
  EXPECT_EQ(UiMidGetPin(&cfg, 1, 0, &pin), SLOT_ERR_UI) << "not modal";
  u8 tip[kUiTipSize] = {};
  void *request = nullptr;
  // The prepare succeeds because the back end answers it with 0; a missing view shows up only once
  // a result is needed.
  ASSERT_EQ(UiMidConfirmTipPre(&cfg, tip, &request), 0u);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(UiMidConfirmTipShow(nullptr, tip), SLOT_ERR_INVALID_ARG);
  EXPECT_EQ(UiMidConfirmTipUpdate(nullptr), SLOT_ERR_INVALID_INDEX);
  // An all-ones pointer is refused with the same code as null.
  void *allOnes = reinterpret_cast<void *>(~uintptr_t{0});
  EXPECT_EQ(UiMidConfirmTipEnd(&allOnes), SLOT_ERR_INVALID_INDEX) << "nothing is freed";
  EXPECT_EQ(UiMidConfirmTipEnd2(nullptr), SLOT_ERR_INVALID_INDEX);
  PollScript p;
  EXPECT_EQ(UiMidGetUserOperation(1, nullptr, ScriptedPoll, nullptr, &p, nullptr), SLOT_ERR_INVALID_ARG);
  EXPECT_EQ(UiMidGetUserOperation(1, request, ScriptedPoll, nullptr, &p, nullptr), SLOT_ERR_UI)
      << "no view ran the wait: never a confirmation";
  EXPECT_EQ(p.calls, 0);
  EXPECT_EQ(UiMidConfirmTipEnd(&request), 0u);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(UiMidFinal(), 1u) << "the back end stopped";
}

}  // namespace
