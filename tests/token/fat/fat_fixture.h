// A connected Fat token on the emulator, and a checker of the allocation table as it lies on the card.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "common/runtime/lib_init.h"
#include "tests/token/fat/emulated_card.h"
#include "token/fat/fat_context.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"

namespace talv::fat_testing {

// Both bitmap copies of the card's table file t equal, every chain from a first block ends on the end mark
// inside its region without a loop, and every used block belongs to exactly one chain.
inline void ExpectCardTableSound(const fc::Bytes &t, const BlkFatLayoutTag &l) {
  const u8 *bitmap = t.data() + 481, *copy = bitmap + l.n, *chain = copy + l.n;
  EXPECT_EQ(fc::Bytes(bitmap, bitmap + l.n), fc::Bytes(copy, copy + l.n)) << "bitmap copies differ";
  auto used = [&](u32 b) { return (bitmap[b / 8] >> (b % 8)) & 1; };
  auto entry = [&](u32 b) { return static_cast<u32>(chain[2 * b] | chain[2 * b + 1] << 8); };
  std::set<u32> reached;
  for (u32 b = 0; b < l.b1 + l.b2; ++b) {
    if (!used(b) || (entry(b) & 0x8000) == 0) continue;
    const u32 end = b < l.b1 ? l.b1 : l.b1 + l.b2, begin = b < l.b1 ? 0 : l.b1;
    u32 at = b;
    for (u32 steps = 0;; ++steps) {
      ASSERT_LT(steps, l.b1 + l.b2) << "chain from " << b << " loops";
      ASSERT_TRUE(at >= begin && at < end) << "chain from " << b << " leaves its region";
      ASSERT_TRUE(used(at)) << "chain from " << b << " runs through free block " << at;
      ASSERT_TRUE(reached.insert(at).second) << "block " << at << " in two chains";
      const u32 next = entry(at) & 0x3FFF;
      if (next == 0x3FFF) break;
      at = next;
    }
  }
  for (u32 b = 0; b < l.b1 + l.b2; ++b) {
    if (used(b)) {
      EXPECT_TRUE(reached.count(b)) << "used block " << b << " belongs to no file";
    }
  }
}

class FatCardTest : public ::testing::Test {
 protected:
  static constexpr u32 kSlot = 5;

  void SetUp() override {
    QeCommonLibInit();
    qe::fat::SetProductConfigSource(ProductConfig);
  }
  void TearDown() override {
    fatDisconnect(kSlot);
    for (u32 id : {DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
    EmulatedCard::Uninstall();
    qe::fat::SetProductConfigSource(nullptr);
    QeCommonLibRelease();
  }

  // A token made from a shared state with a serial of its own, plugged in place of the device layer.
  void Plug(fc::CardState state, bool uniqueSerial = true) {
    if (uniqueSerial) state.serial = UniqueSerial();
    emulator_ = std::make_unique<EmulatedCard>(std::move(state));
    emulator_->Install();
  }
  void PlugReady() { Plug(fc::testing::sharedReady()); }
  void PlugBlank() { Plug(fc::testing::sharedBlank()); }

  // Forgets this process's card-OS cache, as a second process would start without one.
  static void ForgetCosCache() { DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0); }

  BlkFatInfoTag *Connected() {
    EXPECT_EQ(fatConnect(kSlot), 0u);
    BlkFatInfoTag *ctx = nullptr;
    EXPECT_EQ(fatGetInfoWithInit(kSlot, &ctx), 0u);
    return ctx;
  }

  fc::Bytes &CardFile(u16 fid) { return emulator_->card().state().files.at(fid); }

  // The card's answer to a verification of the user PIN (set to "123456" first) by the test host.
  u16 CardVerifiesUserPin(const std::string &pin) {
    fc::CardState &state = emulator_->card().state();
    state.pins.at(fc::pinref::User).key = fc::pinKey("123456", state.serial);
    return emulator_->host().verifyUserPin(pin, state.serial).sw;
  }
  // The user's rights over the private files: the card verifies the user PIN and the family notes it, as a
  // verification through the family does.
  void LogIn(BlkFatInfoTag *ctx) {
    ASSERT_EQ(CardVerifiesUserPin("123456"), 0x9000);
    qe::fat::GrantUserRights(ctx);
  }

  // Both bitmap copies equal, every chain from a first block ends on the end mark inside its region without
  // a loop, and every used block belongs to exactly one chain.
  void ExpectTableSound(const BlkFatLayoutTag &l) { ExpectCardTableSound(CardFile(0x3C71), l); }

  std::unique_ptr<EmulatedCard> emulator_;
};

}  // namespace talv::fat_testing
