// Pieces of the container store that need no card: the token's 8-hour shift of certificate dates, and the
// public-key cache bits of key pairs beyond the sixteen the cache flags can mark.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "token/fat/fat_cnt_store.h"

namespace {

TEST(FatCertIndexDates, EightHoursLaterInTheTokensConvention) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"20240615100000", "202406151800"},
      {"20240228200000", "202402290400"},  // two-digit year divisible by 4
      {"20230228200000", "202303010400"},
      {"21000228200000", "210002290400"},  // the convention, not the calendar
      {"20241231230000", "202501010700"},
      {"20240430163059", "202405010030"},
  };
  for (const Case &c : cases) {
    char out[13] = {};
    ASSERT_TRUE(qe::fat::ShiftEightHours(c.in, out)) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char out[12];
  EXPECT_FALSE(qe::fat::ShiftEightHours("2024061510000Z", out));
  EXPECT_FALSE(qe::fat::ShiftEightHours("20241315100000", out));
}

TEST(FatPublicKeyCache, PairsBeyondSixteenAreNeverMarkedCached) {
  // A block whose key-record area holds 40 records, as the layout reserves for S = 40.
  BlkFatInfoTag ctx{};
  ctx.layout.s = 40;
  ctx.layout.end = qe::fat::shm::kAreasStart;
  std::vector<u8> block(ctx.layout.end + 40 * qe::fat::shm::kKeyRecordSize, 0);
  ctx.block = block.data();
  EXPECT_EQ(qe::fat::KeyPairCount(&ctx), 32u) << "the used flags hold 32 pairs";
  BlkAsymKeyTag key{};
  key.type = ASYM_ALG_SM2;
  key.length = 32;
  std::memset(key.body.sm2.d, 0x5A, 32);
  for (u32 k : {16u, 17u, 20u, 32u}) qe::fat::StorePublicKey(&ctx, k, key);
  u32 flags;
  std::memcpy(&flags, block.data() + qe::fat::shm::kCacheFlags, 4);
  EXPECT_EQ(flags, 1u << 31) << "only pair 16 is marked";
  const u8 *record16 = block.data() + ctx.layout.end + 15 * qe::fat::shm::kKeyRecordSize;
  BlkAsymKeyTag cached;
  std::memcpy(&cached, record16, sizeof cached);
  EXPECT_EQ(cached.type, static_cast<u32>(ASYM_ALG_SM2));
  EXPECT_EQ(cached.body.sm2.d[0], 0) << "no private part in the shared block";
  qe::fat::DropPublicKey(&ctx, 17);
  qe::fat::DropPublicKey(&ctx, 16);
  std::memcpy(&flags, block.data() + qe::fat::shm::kCacheFlags, 4);
  EXPECT_EQ(flags, 0u);
}

}  // namespace
