// The XSlot layer over the slot stack (device layer, virtual bus, family double): the not-initialised
// answer before the first init and after the last final, missing entries, the presets and narrowings, and
// the shared count under many threads.
#include <thread>

#include "common/runtime/lib_init.h"
#include "slot/xslot/xslot.h"
#include "tests/slot/lib/recording_family.h"
#include "tests/slot/lib/slot_stack_fixture.h"

namespace talv::slot_testing {
namespace {

// Exercises the XSlot entry points on top of a running slot stack, with a reference count deciding
// whether they work or answer 0xE060001D. Tests pair each successful XSlotLibInit with an
// XSlotLibFinal, then use Loaded() and RuntimeReleased() to see whether the last final gave
// everything back. The count is shared by the whole process, so a reference left behind would
// carry over into the next test; TearDown drains it.
class XSlotTest : public SlotStackTest {
 protected:
  void TearDown() override {
    // A test stopped by a failed ASSERT can leave references behind. An unmatched final also
    // answers 0, so Loaded() is what ends the loop, and 16 bounds it. This runs before the base
    // class takes down what the stack stands on.
    for (int i = 0; i < 16 && XSlotLibFinal() == 0 && Loaded(); ++i) {
    }
    SlotStackTest::TearDown();
  }
  // Any answer other than 0xE060001D counts as loaded, even another error.
  static bool Loaded() { return XSlotSetLangId(1, 0) != 0xE060001D; }
  // Probes by releasing: 0xFFFFFFFF means no reference was held. Any other answer means the probe
  // itself took one away, so it is put back before reporting false.
  static bool RuntimeReleased() {
    if (QeCommonLibRelease() == 0xFFFFFFFF) return true;
    QeCommonLibInit();
    return false;
  }
};

// Args is deduced from the function pointer, and Args{} gives 0 for integers and null for
// pointers, so one template fits every signature returning u32.
template <typename... Args>
u32 CallWithZeros(u32 (*f)(Args...)) {
  return f(Args{}...);
}

// Every forwarder, called with zero arguments: the answer of the table's state.
std::vector<std::pair<const char *, u32>> CallEveryForwarder() {
  std::vector<std::pair<const char *, u32>> answers;
#define TALV_TEST_CALL_F(name) answers.emplace_back(#name, CallWithZeros(&X##name));
#define TALV_TEST_CALL_S(name) TALV_TEST_CALL_F(name)
#define TALV_TEST_CALL_N(name)
// The table's xslot column is pasted onto the macro name: F and S rows produce a call, N rows
// produce nothing.
#define TALV_TEST_CALL(index, name, params, args, xslot) TALV_TEST_CALL_##xslot(name)
  TALV_SLOT_FUNCTIONS(TALV_TEST_CALL)
#undef TALV_TEST_CALL
  answers.emplace_back("SlotUiVerifyPinDefaultMode", XSlotUiVerifyPinDefaultMode(0, 0, 0));
  return answers;
}

TEST_F(XSlotTest, ForwardersAnswerNotInitialisedUntilLoadedAndAfterTheLastFinal) {
  const auto before = CallEveryForwarder();
  // 132 table rows plus the one entry appended by hand; a forwarder added to the table changes
  // this number.
  EXPECT_EQ(before.size(), 133u);
  for (const auto &[name, rc] : before) EXPECT_EQ(rc, 0xE060001Du) << name;
  EXPECT_EQ(XSlotLibFinal(), 0u);  // unmatched: nothing to undo
  EXPECT_TRUE(RuntimeReleased());

  ASSERT_EQ(XSlotLibInit(), 0u);
  // With the count at two, the first final below must leave the library loaded and only the second
  // unloads it.
  ASSERT_EQ(XSlotLibInit(), 0u);
  PlugScriptedToken();
  std::vector<u32> ids;
  // The plugged token is not listed at once, so this polls for about two seconds before the check
  // below fails.
  for (int i = 0; i < 2000; ++i) {
    u32 buf[32], count = 0;
    ASSERT_EQ(XSlotList(1, buf, &count), 0u);
    ids.assign(buf, buf + count);
    if (!ids.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ids, std::vector<u32>{1});
  EXPECT_EQ(XSlotLock(1), 0u);
  EXPECT_EQ(XSlotUnlock(1), 0u);
  // Starts at 5 so that the zero expected below proves the call wrote it.
  u32 events = 5;
  EXPECT_EQ(XSlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0u);
  // The forwarder reaches the operation: key generation refuses algorithm 0.
  EXPECT_EQ(XSlotCntGenKey(0x00000001, 2, 0, 2048, 0), 0xE0603004u);

  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_TRUE(Loaded());
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_FALSE(Loaded());
  for (const auto &[name, rc] : CallEveryForwarder()) EXPECT_EQ(rc, 0xE060001Du) << name;
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);  // the slot stack stopped with the last XSlot final
  EXPECT_TRUE(RuntimeReleased());
}

TEST_F(XSlotTest, TokenInfoHeaderIsPresetForTheCaller) {
  ASSERT_EQ(XSlotLibInit(), 0u);
  // 147 words of 4 bytes are the 588 bytes expected in the first word.
  u32 info[147] = {};
  XSlotGetTokenInfo(1, reinterpret_cast<BlkTokenInfoTag *>(info));
  EXPECT_EQ(info[0], 588u);
  EXPECT_EQ(info[1], 2u);
  EXPECT_EQ(XSlotGetTokenInfo(1, nullptr), XSlotGetTokenInfo(1, nullptr));
  ASSERT_EQ(XSlotLibFinal(), 0u);
  // Once unloaded, the call must answer before presetting the header, so the buffer stays zero.
  u32 untouched[2] = {};
  EXPECT_EQ(XSlotGetTokenInfo(1, reinterpret_cast<BlkTokenInfoTag *>(untouched)), 0xE060001Du);
  EXPECT_EQ(untouched[0], 0u);
}

TEST_F(XSlotTest, FailedStartIsNotCountedAndHoldsNoRuntime) {
  // Without this entry the start fails midway; the runtime reference taken on the way must be
  // given back, and a later init must still succeed.
  common_.GetProductConfigCfg = nullptr;
  Install();
  EXPECT_EQ(XSlotLibInit(), 0xE0600003u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_TRUE(RuntimeReleased());
  common_.GetProductConfigCfg = TestConfig;
  Install();
  ASSERT_EQ(XSlotLibInit(), 0u);
  ASSERT_EQ(XSlotLibFinal(), 0u);
  EXPECT_FALSE(Loaded());
}

TEST_F(XSlotTest, InitAndFinalFromManyThreadsBalance) {
  std::atomic<u32> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      // The six threads make 120 init and final pairs. The count may drop to zero and rise again
      // at any moment, yet each thread's own reference must keep the list call working.
      for (int i = 0; i < 20; ++i) {
        if (XSlotLibInit() != 0) ++failures;
        u32 ids[32], count = 0;
        if (XSlotList(1, ids, &count) != 0) ++failures;
        if (XSlotLibFinal() != 0) ++failures;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_FALSE(Loaded());
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
  EXPECT_TRUE(RuntimeReleased());
}

TEST_F(XSlotTest, FileIdsAndFingersAreNarrowedBeforeTheSlotSeesThem) {
  common_.PlatformFatTokenGetFunList = RecordingFamily::Fill;
  Install();
  PlugScriptedToken();
  ASSERT_EQ(XSlotLibInit(), 0u);
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  // Discards the calls recorded while the token was being listed, so that only those made below
  // are compared.
  RecordingFamily::Get().Take();
  u32 file = 0;
  // File ids keep their low 16 bits, so 0x12345 arrives as 0x2345; fingers keep their low 8 bits,
  // so 0x103 arrives as 3.
  EXPECT_EQ(XSlotFileFind(1, 0x12345, &file), 0u);
  EXPECT_EQ(XSlotSelectFile(1, 0x13F00), 0u);
  EXPECT_EQ(XSlotFpRegister(1, 6, 0x103, 0, "thumb"), 0u);
  EXPECT_EQ(XSlotFpUnregister(1, 6, 0x102), 0u);
  char alias[20];
  u32 len = sizeof alias;
  EXPECT_EQ(XSlotFpGetAlias(1, 6, 0x104, alias, &len), 0u);
  using Call = RecordingFamily::Call;
  const std::vector<Call> expected = {{"FileFind", {0x2345}},       {"SelectFile", {0x3F00}},
                                      {"FpRegister", {0, 6, 3, 0}}, {"FpUnregister", {0, 6, 2}},
                                      {"FpGetAlias", {0, 6, 4}}};
  EXPECT_EQ(RecordingFamily::Get().Take(), expected);
  EXPECT_EQ(SlotFpRegister(1, 6, 0x103, 0, "thumb"), 0xE0603004u) << "the slot itself refuses finger 0x103";
}

}  // namespace
}  // namespace talv::slot_testing
