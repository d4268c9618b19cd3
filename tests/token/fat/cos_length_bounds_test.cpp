// Caller lengths near 2^32 are refused by the Fat command builders before anything is sent: a 32-bit sum of
// a length and the command's overhead would wrap under the limit and copy about 4 GiB from a few bytes.
#include <gtest/gtest.h>

#include <functional>

#include "tests/token/fat/scripted_card.h"
#include "token/fat/cos_commands.h"

using namespace talv::fat_testing;

namespace {

constexpr u32 kSlot = 5;

struct LengthCase {
  const char *name;
  std::function<u32(u32 huge)> call;
};

TEST(CosLengthBounds, LengthsThatWrapAreRefusedAndNothingIsSent) {
  static const u8 bytes[32] = {};
  static const u16 pairs[4] = {};
  static const u8 extra[20] = {};
  const LengthCase cases[] = {
      {"CosSymmInit key", [](u32 n) { return CosSymmInit(kSlot, 1, 0, bytes, n, 1, bytes, 16); }},
      {"CosSymmInit iv", [](u32 n) { return CosSymmInit(kSlot, 1, 0, bytes, 16, 1, bytes, n); }},
      {"CosSymmInit iv, key by index", [](u32 n) { return CosSymmInit(kSlot, 1, 2, nullptr, 0, 1, bytes, n); }},
      {"CosSm2Verify a", [](u32 n) { return CosSm2Verify(kSlot, 1, bytes, n, bytes, 32); }},
      {"CosSm2Verify b", [](u32 n) { return CosSm2Verify(kSlot, 1, bytes, 32, bytes, n); }},
      {"CosUpdateProtectKey", [](u32 n) { return CosUpdateProtectKey(kSlot, bytes, n, nullptr, 0); }},
      {"CosUpdateProtectKey with extra", [](u32 n) { return CosUpdateProtectKey(kSlot, bytes, n, extra, 20); }},
      {"CosEraseCert", [](u32 n) { return CosEraseCert(kSlot, 1, 2, pairs, n / 4 + 1, nullptr, nullptr); }},
  };
  ScriptedCard &card = ScriptedCard::Get();
  card.Install();
  for (const LengthCase &c : cases) {
    for (u32 huge : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF0u, 0xFFFFFFEAu}) {
      EXPECT_EQ(c.call(huge), QE_ERR_INVALID_PARAM) << c.name << " " << huge;
    }
  }
  EXPECT_TRUE(card.sent.empty());
  ScriptedCard::Uninstall();
}

}  // namespace
