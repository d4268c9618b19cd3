// Public-key records exchanged with the card families, and the selection of a family's function list.
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "token/shared/token_helpers.h"

namespace {

// Checks the conversion of asymmetric keys to public-key records and back, and the choice of a
// card family's function list by type. Buffers are filled with a pattern before the calls, so
// bytes that were left alone or written past the end show up in the comparisons.
TEST(TokenHelpersTest, PublicKeyRecordsCarryOnlyThePublicFields) {
  BlkAsymKeyTag sm2{};
  sm2.type = ASYM_ALG_SM2;
  sm2.length = 32;
  std::memset(sm2.body.sm2.x, 0x11, 32);
  std::memset(sm2.body.sm2.y, 0x22, 32);
  std::memset(sm2.body.sm2.d, 0x33, 32);
  u8 pub[1036];
  std::memset(pub, 0xEE, sizeof pub);
  ASSERT_EQ(tokenAsymKey2PubKey(&sm2, pub), 0u);
  BlkAsymKeyTag expected{};
  expected.type = ASYM_ALG_SM2;
  expected.length = 32;
  std::memcpy(expected.body.sm2.x, sm2.body.sm2.x, 32);
  std::memcpy(expected.body.sm2.y, sm2.body.sm2.y, 32);
  // Both sides are compared as raw bytes, so leftover 0xEE filling or any 0x33 from d would fail
  // here.
  EXPECT_EQ(std::memcmp(pub, &expected, sizeof pub), 0);  // d not copied, the rest zero

  BlkAsymKeyTag rsa{};
  rsa.type = ASYM_ALG_RSA;
  rsa.length = 128;
  rsa.body.rsa.eLen = 4;
  // The exponent is four bytes with the most significant first, so setting the last byte to 3
  // makes it 3.
  rsa.body.rsa.e[3] = 3;
  std::memset(rsa.body.rsa.n, 0x5A, 128);
  std::memset(rsa.body.rsa.d, 0x77, 128);
  ASSERT_EQ(tokenAsymKey2PubKey(&rsa, pub), 0u);
  BlkAsymKeyTag back;
  std::memset(&back, 0xEE, sizeof back);
  ASSERT_EQ(tokenPubKey2AsymPubKey(pub, &back), 0u);
  EXPECT_EQ(back.type, ASYM_ALG_RSA);
  EXPECT_EQ(back.body.rsa.eLen, 4u);
  // The whole 512-byte field is compared although the modulus has 128 bytes, so the zero padding
  // must survive both conversions.
  EXPECT_EQ(std::memcmp(back.body.rsa.n, rsa.body.rsa.n, 512), 0);
  const u8 *tail = reinterpret_cast<const u8 *>(&back) + kAsymKeyPublicPrefix;
  for (size_t i = 0; i < sizeof back - kAsymKeyPublicPrefix; ++i) ASSERT_EQ(tail[i], 0);
  EXPECT_EQ(tokenAsymKey2PubKey(nullptr, pub), 0xE0600007u);
}

// Stands in for a family's own list: the value 0x5A returned by UpdateState proves that this
// function filled it.
u32 FillMarker(BlkTokenFunListTag *list) {
  list->UpdateState = [](u32) -> u32 { return 0x5A; };
  return 0;
}

TEST(TokenFunListSelectTest, FamilyByTypeWithTheCopyRule) {
  // Works on a copy of the default table, with one family present and the other left empty.
  BlkCustFunCommonTag common = gc_blkCustFunCommon;
  common.PlatformFatTokenGetFunList = FillMarker;
  common.PlatformGMTokenGetFunList = nullptr;
  qe::slot::SetHookTablesForTesting(&common, nullptr);
  BlkTokenFunListTag list{};
  list.size = sizeof list;
  ASSERT_EQ(TokenGetFunList(1, &list), 0u);
  EXPECT_EQ(list.size, 1024u);
  EXPECT_EQ(list.version, 0x01000000u);
  ASSERT_NE(list.UpdateState, nullptr);
  EXPECT_EQ(list.UpdateState(1), 0x5Au);
  EXPECT_EQ(TokenGetFunList(2, &list), 0xE0600003u);  // empty entry 3
  EXPECT_EQ(TokenGetFunList(3, &list), 0xE0603004u);
  EXPECT_EQ(TokenGetFunList(1, nullptr), 0xE0603004u);
  BlkTokenFunListTag small{};
  small.size = 8;
  EXPECT_EQ(TokenGetFunList(1, &small), 0xE0603004u);
  // A caller that knows the first four operations keeps its version word.
  u8 part[48];
  std::memset(part, 0xCC, sizeof part);
  // The header says 40 bytes: 8 for size and version plus four pointers of 8 bytes each. Byte 40
  // must therefore keep its 0xCC, and the version stays 7 instead of becoming 0x01000000.
  const u32 header[2] = {40, 7};
  std::memcpy(part, header, 8);
  ASSERT_EQ(TokenGetFunList(1, reinterpret_cast<BlkTokenFunListTag *>(part)), 0u);
  u32 words[2];
  std::memcpy(words, part, 8);
  EXPECT_EQ(words[0], 40u);
  EXPECT_EQ(words[1], 7u);
  EXPECT_EQ(part[40], 0xCC);
  // The hook tables are global and common is local to this test, so it must not stay installed
  // after the return.
  qe::slot::SetHookTablesForTesting(nullptr, nullptr);
}

}  // namespace
