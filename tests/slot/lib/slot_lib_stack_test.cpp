// Start and stop of the slot stack: counting, a start that fails at each step gives back what it took, a
// stop refused by its hook stays counted, and starts and stops from many threads at once balance.
#include <cstring>
#include <thread>

#include "common/runtime/lib_init.h"
#include "tests/slot/lib/slot_stack_fixture.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "token/driver/drv_api.h"

namespace talv::slot_testing {
namespace {

class SlotLibTest : public SlotStackTest {
 protected:
  static bool Running() {
    u32 rc = 0;
    List(1, &rc);
    return rc == 0;
  }
  // Whether this test's stack left a reference of the runtime behind (nothing else of the test holds one).
  static bool RuntimeReleased() {
    if (QeCommonLibRelease() == 0xFFFFFFFF) return true;
    QeCommonLibInit();
    return false;
  }
  static u32 FailingHook() { return 0xE0600777; }
};

TEST_F(SlotLibTest, InitsCountAndTheLastFinalStops) {
  EXPECT_FALSE(Running());
  ASSERT_EQ(SlotLibInit(), 0u);
  ASSERT_EQ(SlotLibInit(), 0u);
  EXPECT_TRUE(Running());
  EXPECT_EQ(SlotLibFinal(), 0u);
  EXPECT_TRUE(Running());
  EXPECT_EQ(SlotLibFinal(), 0u);
  EXPECT_FALSE(Running());
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
  EXPECT_TRUE(RuntimeReleased());
}

TEST_F(SlotLibTest, FinalReleasesConnectedTokensWithoutTellingTheRoutines) {
  ASSERT_EQ(SlotLibInit(), 0u);
  PlugScriptedToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  RoutineLog::Get().Take();
  ASSERT_EQ(SlotLibFinal(), 0u);
  EXPECT_EQ(FakeFamily::Get().DisconnectFlags(), std::vector<u32>{0}) << "the token is still plugged";
  EXPECT_EQ(RoutineLog::Get().Take(), Calls{});
  // A new start detects the token again from scratch.
  ASSERT_EQ(SlotLibInit(), 0u);
  EXPECT_EQ(WaitListed(1), std::vector<u32>{1});
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x1}}));
}

TEST_F(SlotLibTest, FailedStartGivesBackEverythingAndIsRetriedWhole) {
  struct Case {
    const char *what;
    void (*change)(BlkCustFunCommonTag &, BlkCustFunSlotTag &);
    u32 rc;
  } cases[] = {
      {"no configuration entry", [](BlkCustFunCommonTag &c, BlkCustFunSlotTag &) { c.GetProductConfigCfg = nullptr; },
       0xE0600003},
      {"start hook fails", [](BlkCustFunCommonTag &, BlkCustFunSlotTag &s) { s.LibInitAfter = FailingHook; },
       0xE0600777},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const BlkCustFunCommonTag savedCommon = common_;
    const BlkCustFunSlotTag savedSlot = slot_;
    c.change(common_, slot_);
    Install();
    EXPECT_EQ(SlotLibInit(), c.rc);
    EXPECT_FALSE(Running());
    EXPECT_TRUE(RuntimeReleased());
    EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
    common_ = savedCommon;
    slot_ = savedSlot;
    Install();
    ASSERT_EQ(SlotLibInit(), 0u);
    EXPECT_TRUE(Running());
    ASSERT_EQ(SlotLibFinal(), 0u);
  }
}

// The switch hook sees the product's switch and may turn the views on; the UI module text it supplies
// reaches the back end's start with the product code.
TEST_F(SlotLibTest, NoUiSwitchHookIsHeardOnlyWhenItSucceeds) {
  talv::ui_testing::ScriptedUiBackend backend;
  static u32 seen;
  slot_.UiSwitch = [](BlkSlotUiSwitchTag *r) -> u32 {
    seen = r->noUi;
    r->noUi = 0;
    std::strcpy(r->uiText, "talv-ui-module");
    return 0;
  };
  Install();
  ASSERT_EQ(SlotLibInit(), 0u);
  EXPECT_EQ(seen, PlatConfig().noUi);
  EXPECT_EQ(backend.Inits(), 1u);
  EXPECT_EQ(backend.InitProduct(), PlatConfig().driverConfig.configId);
  EXPECT_EQ(backend.InitText(), "talv-ui-module");
  ASSERT_EQ(SlotLibFinal(), 0u);
  UiMidInit(1, 0, nullptr);
}

TEST_F(SlotLibTest, StopRefusedByItsHookStaysCountedAndCanBeRetried) {
  ASSERT_EQ(SlotLibInit(), 0u);
  PlugScriptedToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  slot_.LibFinalBefore = FailingHook;
  Install();
  EXPECT_EQ(SlotLibFinal(), 0xE0600777u);
  EXPECT_TRUE(Running());
  EXPECT_EQ(List(), std::vector<u32>{1});
  slot_.LibFinalBefore = nullptr;
  Install();
  EXPECT_EQ(SlotLibFinal(), 0u);
  EXPECT_FALSE(Running());
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
}

TEST_F(SlotLibTest, InitAndFinalFromManyThreadsBalance) {
  PlugScriptedToken();
  std::vector<std::thread> threads;
  std::atomic<u32> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (SlotLibInit() != 0) ++failures;
        u32 ids[32], count = 0;
        if (SlotList(1, ids, &count) != 0) ++failures;
        if (SlotLibFinal() != 0) ++failures;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_FALSE(Running());
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
  EXPECT_TRUE(RuntimeReleased());
}

}  // namespace
}  // namespace talv::slot_testing
