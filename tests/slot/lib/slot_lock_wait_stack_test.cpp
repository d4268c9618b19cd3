// How long a caller waits for a slot whose lock another caller holds: long enough for the holder to wait for
// the user's confirmation on the token, bounded all the same. The waits run on the fake clock.
#include <atomic>
#include <thread>

#include "tests/slot/lib/slot_fat_fixture.h"

namespace talv::slot_testing {
namespace {

class SlotLockWaitTest : public SlotFatStackTest {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    PlugFatToken();
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  // Another thread takes the slot's lock and holds it until the clock has moved on by `heldMs`.
  void HoldTheSlotFor(u64 heldMs) {
    std::atomic<bool> locked{false};
    holder_ = std::thread([this, heldMs, &locked] {
      const u64 start = clock_.TickMilliseconds();
      EXPECT_EQ(SlotLock(1), 0u);
      locked = true;
      while (clock_.TickMilliseconds() < start + heldMs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(SlotUnlock(1), 0u);
    });
    while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // A holder still waiting for its time is let go.
    clock_.Advance(u64{kSlotLockBoundMs} * 100);
    if (holder_.joinable()) holder_.join();
    SlotFatStackTest::TearDown();
  }
  static u32 ReadInfo() {
    BlkTokenInfoTag info{};
    info.size = kTokenInfoSizeV2;
    info.version = 2;
    return SlotGetTokenInfo(1, &info);
  }
  std::thread holder_;
};

TEST_F(SlotLockWaitTest, AHolderWaitingForTheButtonIsWaitedOut) {
  // The longest confirmation of the shipped configuration's families (300 s when none is configured).
  EXPECT_EQ(qe::slot::BoundedLockWait(kWaitForever), kSlotLockBoundMs + 300000u);
  EXPECT_EQ(qe::slot::BoundedLockWait(5), 5u);
  HoldTheSlotFor(200000);
  EXPECT_EQ(ReadInfo(), 0u);
}

TEST_F(SlotLockWaitTest, TheBoundFollowsTheLongestConfiguredConfirmation) {
  PlatConfig().confirm[2].timeoutSeconds = 900;
  EXPECT_EQ(qe::slot::BoundedLockWait(kWaitForever), kSlotLockBoundMs + 900000u);
  PlatConfig().fpConfirm[1].timeoutSeconds = 0xFFFFFFFF;
  EXPECT_EQ(qe::slot::BoundedLockWait(kWaitForever), kSlotLockBoundMs + 86400000u) << "a day at most";
  PlatConfig().confirm[2].timeoutSeconds = 0;
  PlatConfig().fpConfirm[1].timeoutSeconds = 0;
  // A holder that never lets go is waited for only that long.
  HoldTheSlotFor(kSlotLockBoundMs + 400000);
  EXPECT_EQ(ReadInfo(), 0xE0603000u);
}

}  // namespace
}  // namespace talv::slot_testing
