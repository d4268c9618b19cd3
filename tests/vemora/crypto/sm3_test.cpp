/*
 * Checks the streaming SM3 hash and the SM2 hashes built on it. Digests come from running a
 * context through sm3Init, sm3Update and sm3Final, and are compared as hex strings with fixed
 * values or with OpenSSL. Two tests reach into the context itself: one sets the block count by
 * hand, the other reads the state in mid-message. The SM2 test rebuilds the hash input byte by
 * byte from OpenSSL's curve parameters, so it also fixes the order of the fields.
 */
#include "vemora/crypto/sm3.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "tests/vemora/crypto/openssl_reference.h"

namespace vemora {
namespace {

using reference::Bytes;

std::string sm3Hex(const Bytes &message) {
  Sm3Context ctx;
  sm3Init(&ctx);
  sm3Update(&ctx, message.data(), message.size());
  u8 digest[32];
  sm3Final(digest, &ctx);
  return reference::toHex(digest, 32);
}

TEST(Sm3, KnownAnswers) {
  struct Case { std::string message, digest; } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (auto &c : cases) EXPECT_EQ(c.digest, sm3Hex(Bytes(c.message.begin(), c.message.end())));
}

TEST(Sm3, AgreesWithOpenSslAcrossBlockBoundaries) {
  // Padding adds one byte and an 8-byte length to a 64-byte block. So 55 bytes still fit one block
  // (55 + 1 + 8 = 64) and 56 need a second; 119 and 120 are the same pair one block later.
  for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    Bytes m = reference::random(n);
    EXPECT_EQ(reference::toHex(reference::digest("SM3", m)), sm3Hex(m)) << n;
  }
  // Fed in uneven pieces.
  Bytes m = reference::random(777);
  Sm3Context ctx;
  sm3Init(&ctx);
  // Steps run 1, 3, 7, 15, 31 and so on, so pieces start at 0, 1, 4, 11, 26, 57, 120, 247 and 502.
  // Some stay inside the buffer and others cross one or more blocks; the last is cut from 511 to
  // 275 bytes.
  for (size_t at = 0, step = 1; at < m.size(); at += step, step = step * 2 + 1)
    sm3Update(&ctx, m.data() + at, std::min(step, m.size() - at));
  u8 digest[32];
  sm3Final(digest, &ctx);
  EXPECT_EQ(reference::toHex(reference::digest("SM3", m)), reference::toHex(digest, 32));
}

TEST(Sm3, LengthCountsBeyondThirtyTwoBits) {
  // Two contexts that differ only in having processed 1 or 2^23 + 1 blocks: with the bit length cut to
  // 32 bits both would end with the same length field and give the same digest.
  Sm3Context a, b;
  sm3Init(&a);
  sm3Init(&b);
  // No data is hashed, so both chaining values stay at their start and just the length can differ:
  // 512 bits against 2^32 + 512, which share their low 32 bits.
  a.blockCount = 1;
  b.blockCount = (1ull << 23) + 1;
  u8 da[32], db[32];
  sm3Final(da, &a);
  sm3Final(db, &b);
  EXPECT_NE(0, std::memcmp(da, db, 32));
}

TEST(Sm3, StateWithoutFinishing) {
  Bytes m = reference::random(70);
  Sm3Context ctx;
  sm3Init(&ctx);
  sm3Update(&ctx, m.data(), m.size());
  u8 chaining[32], buffered[64];
  u32 count = 0;
  u64 bits = 0;
  sm3GetState(&ctx, chaining, buffered, &count, &bits);
  // 70 bytes are one processed block and 6 buffered bytes. The bit count covers processed blocks,
  // so it is 512 and not 560. The digest below then shows that reading the state leaves the
  // context usable.
  EXPECT_EQ(6u, count);
  EXPECT_EQ(512u, bits);
  EXPECT_EQ(0, std::memcmp(buffered, m.data() + 64, 6));
  u8 digest[32];
  sm3Final(digest, &ctx);
  EXPECT_EQ(reference::toHex(reference::digest("SM3", m)), reference::toHex(digest, 32));
}

// Pads on the left with zeros to 32 bytes. A plain conversion drops leading zero bytes, which
// would shift the fields that follow in the hash input.
Bytes bn32(const BIGNUM *bn) {
  Bytes out(32);
  BN_bn2binpad(bn, out.data(), 32);
  return out;
}

TEST(Sm2Hashes, UserHashAndMessageHashAgreeWithOpenSslCurve) {
  EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
  ASSERT_NE(nullptr, group);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr);
  Bytes xA = reference::random(32), yA = reference::random(32);
  Bytes id(kSm2DefaultUserId, kSm2DefaultUserId + 16);
  // The user id's length in bits as two big-endian bytes: 16 * 8 = 128 = 0x0080.
  Bytes input = {0x00, 0x80};
  input.insert(input.end(), id.begin(), id.end());
  for (const BIGNUM *v : {a, b, x, y}) {
    Bytes part = bn32(v);
    input.insert(input.end(), part.begin(), part.end());
  }
  input.insert(input.end(), xA.begin(), xA.end());
  input.insert(input.end(), yA.begin(), yA.end());
  u8 z[32];
  ASSERT_EQ(0, sm2ComputeZ(id.data(), 16, xA.data(), yA.data(), z));
  EXPECT_EQ(reference::toHex(reference::digest("SM3", input)), reference::toHex(z, 32));

  Bytes message = {'m', 's', 'g'};
  Bytes zm(z, z + 32);
  zm.insert(zm.end(), message.begin(), message.end());
  u8 e[32];
  ASSERT_EQ(0, sm2ComputeE(z, message.data(), 3, e));
  EXPECT_EQ(reference::toHex(reference::digest("SM3", zm)), reference::toHex(e, 32));

  EXPECT_EQ(-1, sm2ComputeZ(nullptr, 16, xA.data(), yA.data(), z));
  // 8192 bytes are 65536 bits, one more than the two-byte length can hold. The id vector has 16
  // bytes, so the call has to refuse before it reads the id.
  EXPECT_EQ(-1, sm2ComputeZ(id.data(), 8192, xA.data(), yA.data(), z));
  EXPECT_EQ(-1, sm2ComputeE(nullptr, message.data(), 3, e));
  for (BIGNUM *v : {p, a, b, x, y}) BN_free(v);
  EC_GROUP_free(group);
}

}  // namespace
}  // namespace vemora
