// The poll of the finger dialog: what one wait command's outcome means. The family's send entry is replaced
// by a scripted one that answers each poll with a result and answer bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/common/runtime/fake_clock.h"
#include "token/gm/gm_fp.h"
#include "token/gm/gm_hooks.h"

namespace {

using Bytes = std::vector<u8>;

struct Scripted {
  u32 rc = 0;
  Bytes answer;
  Bytes lastCommand;
  u32 progressTold = 0;
};
Scripted g_script;

u32 Send(u32, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  g_script.lastCommand.assign(apdu, apdu + len);
  const u32 n = static_cast<u32>(g_script.answer.size());
  if (n > *answerLen) return 0xE0600005u;
  if (n != 0) std::memcpy(answer, g_script.answer.data(), n);
  *answerLen = n;
  return g_script.rc;
}

u32 Progress(u32, u32 status, void *) {
  g_script.progressTold = status;
  return 0;
}

TEST(GmFingerPoll, OutcomesOfOneWait) {
  BlkCustFunGMTokenTag table = qe::gm::Hooks();
  table.SendApdu = Send;
  table.UiResetPressState = Progress;
  qe::gm::SetHooksForTesting(&table);
  qe::testing::FakeClock clock;
  qe::ScopedClock scoped(clock);
  struct Case {
    const char *name;
    u32 rc;
    Bytes answer;
    u32 result, again, progress;
  } cases[] = {
      {"still waiting", 0xE06190F0, {}, 0, 1, 0},
      {"progress of the finger", 0xE06190E5, {}, 0, 1, 0xE5},
      {"a match", 0, {0, 0, 1, 0xAA}, 0, 0, 0},
      {"a miss with tries left", 0, {1, 0, 2}, 0xE06163CF, 0, 0xE06163CF},
      {"a miss with no tries left", 0, {1, 0, 0}, 0xE06163C0, 0, 0},
      {"a comparison reported while waiting", 0xE06190F0, {1, 0, 3}, 0xE06163CF, 0, 0xE06163CF},
      {"the card's own miss status", 0xE06163C2, {}, 0xE06163C2, 0, 0},
      {"timed out on the token", 0xE0616FF9, {}, 0xE0603008, 0, 0},
      {"cancelled on the token", 0xE0616FF8, {}, 0xE0603007, 0, 0},
      // A device error is no cancellation: it goes back as it is.
      {"the token left", 0xE0601004, {}, 0xE0601004, 0, 0},
      {"another card status", 0xE0616A80, {}, 0xE0616A80, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Scripted{c.rc, c.answer, {}, 0};
    u8 answer[64];
    u32 len = sizeof answer, again = 7;
    const u64 before = clock.TickMilliseconds();
    EXPECT_EQ(GMTokenUiGetFingerPressStatus(1, nullptr, answer, &len, &again), c.result);
    EXPECT_EQ(again, c.again);
    EXPECT_EQ(g_script.progressTold, c.progress);
    // The wait command: FF FF FF FF and 1300 ms, least significant byte first.
    EXPECT_EQ(g_script.lastCommand, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0, 0}));
    // A miss is shown for 300 ms before the answer.
    EXPECT_EQ(clock.TickMilliseconds() - before, c.result == 0xE06163CF ? 300u : 0u);
    if (c.result == 0 && !c.answer.empty()) {
      EXPECT_EQ(len, c.answer.size());
    }
  }
  // The answer never goes past the caller's room.
  g_script = Scripted{0, Bytes(40, 0), {}, 0};
  u8 small[8];
  u32 len = sizeof small, again = 0;
  EXPECT_EQ(GMTokenUiGetFingerPressStatus(1, nullptr, small, &len, &again), 0u);
  EXPECT_EQ(len, 8u);
  qe::gm::SetHooksForTesting(nullptr);
}

}  // namespace
