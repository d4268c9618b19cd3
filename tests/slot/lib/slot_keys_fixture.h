// Container keys through the slot library: the token in slot 1 with the user PIN "123456" keyed to its own
// serial, the library started with no PIN cache and the user PIN verified in application 1. `Stack` is the
// slot stack fixture: SlotFatStackTest (the Fat family) or SlotFamilyStackTest (either family, by the test's
// parameter).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "slot/lib/slot_functions.h"
#include "tests/slot/lib/slot_fat_fixture.h"

namespace talv::slot_testing {

template <class Stack>
class SlotKeysFixture : public Stack {
 protected:
  static constexpr u32 kApp = 1;

  void SetUp() override {
    Stack::SetUp();
    this->PlatConfig().pinCacheType = 1;
    this->PlatConfig().pinCacheLifetime = 0;
    this->PlugToken();
    if (!this->Gm()) this->SetUserPin("123456");
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(this->WaitListed(1), std::vector<u32>{1});
    ASSERT_EQ(SlotVerifyPin(kApp, 1, reinterpret_cast<const u8 *>("123456"), 6), 0u);
  }

  static u32 NewContainer(const char *name) {
    u32 cnt = 0;
    EXPECT_EQ(SlotCntCreate(kApp, name, &cnt), 0u);
    return cnt;
  }
  // The Fat token asks for its button before it generates a key.
  u32 GenKey(u32 cnt, u32 keyUsage, u32 alg, u32 bits) {
    if (!this->Gm()) this->card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
    return SlotCntGenKey(cnt, keyUsage, alg, bits, 0);
  }
  static BlkAsymKeyTag PubKey(u32 cnt, u32 keyUsage) {
    BlkAsymKeyTag key{};
    EXPECT_EQ(SlotCntReadPubKey2(cnt, keyUsage, &key), 0u);
    return key;
  }
};

}  // namespace talv::slot_testing
