/*
 * Checks the number helpers and the packed error word against answers worked out by hand, and the
 * extended gcd against its own identity on random pairs. Numbers come from Num as heap objects, go
 * through a tinyBn call, and are read back as a word or as decimal text through Dec, which shows a
 * sign. Results requested with a null output are new objects that the test must free as well as
 * its inputs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "common/crypto/qe_bn.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

BIGNUM *Num(u64 v) {
  BIGNUM *b = tinyBnNew();
  BN_set_word(b, v);
  return b;
}

std::string Dec(const BIGNUM *b) {
  char *s = BN_bn2dec(b);
  // Copied before the release, because BN_bn2dec hands over a buffer from OpenSSL's allocator.
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

}  // namespace

TEST(ErrorWord, PackedIntoErrno) {
  // The word is library << 24 | function << 12 | reason: 3, 140 (0x8C) and 108 (0x6C) give
  // 0x0308C06C, and the mask below drops the function bits.
  qecrypto::ERR_put_error(3, 140, 108, __FILE__, __LINE__);
  EXPECT_EQ(0x0308C06C, errno);
  EXPECT_EQ(0x0308C06Cu, qecrypto::ERR_peek_last_error());
  EXPECT_EQ(0x0300006Cu, qecrypto::ERR_peek_last_error() & 0xFF000FFFu);
  qecrypto::err_clear_last_constant_time(0);
  EXPECT_EQ(0x0308C06C, errno);
  qecrypto::err_clear_last_constant_time(7);
  EXPECT_EQ(0, errno);
  qecrypto::ERR_put_error(4, 0, 120, nullptr, 0);
  qecrypto::ERR_clear_error();
  EXPECT_EQ(0, errno);
}

TEST(BigNumber, EdgeCasesOfTheSmallOperations) {
  BIGNUM *a = Num(0x123456);
  u8 out[4];
  EXPECT_EQ(QE_OK, tinyBn_bn2binpad(a, out, 4));
  EXPECT_EQ("00123456", ToHex(out, 4));
  // A number that does not fit is refused, not cut to its low-order bytes.
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, tinyBn_bn2binpad(a, out, 2));

  struct SubCase {
    u64 a;
    u32 aLen;
    u64 b;
    u32 bLen;
    u64 result;
    u8 borrow;
  };
  // 5 - 7 wraps at one byte to 254. In the last row 1 - 0x1234 wraps at two bytes, 0x10001 -
  // 0x1234 = 0xEDCD, although both lengths are given as 1.
  const SubCase subs[] = {{5, 1, 7, 1, 254, 1}, {7, 1, 5, 1, 2, 0}, {1, 1, 0x1234, 1, 0xEDCD, 1}};
  for (const auto &c : subs) {
    BIGNUM *x = Num(c.a), *y = Num(c.b);
    u8 borrow = 9;
    BIGNUM *r = tinyBnSub(x, c.aLen, y, c.bLen, nullptr, &borrow);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.result, BN_get_word(r));
    EXPECT_EQ(c.borrow, borrow);
    tinyBnFree(r);
    tinyBnFree(x);
    tinyBnFree(y);
  }
  EXPECT_EQ(0, tinyBnCmp(nullptr, nullptr));
  EXPECT_EQ(-1, tinyBnCmp(nullptr, a));
  EXPECT_EQ(1, tinyBnCmp(a, nullptr));

  // 240 * 14 - 46 * 73 = 3360 - 3358 = 2, so one coefficient has to come out negative.
  BIGNUM *x = Num(240), *y = Num(46), *g = tinyBnNew(), *cx = tinyBnNew(), *cy = tinyBnNew();
  ASSERT_EQ(g, tinyBnGcd(x, y, g, cx, cy));
  EXPECT_EQ("2", Dec(g));
  EXPECT_EQ("14", Dec(cx));
  EXPECT_EQ("-73", Dec(cy));

  BIGNUM *q = tinyBnNew(), *rem = tinyBnNew(), *zero = Num(0);
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyBnDiv(q, rem, a, zero));
  EXPECT_EQ(QE_OK, tinyBnDiv(q, rem, x, y));
  EXPECT_EQ("5", Dec(q));
  EXPECT_EQ("10", Dec(rem));
  BIGNUM *four = Num(4), *eight = Num(8);
  // 4 and 8 share the factor 4, so no inverse exists.
  EXPECT_EQ(nullptr, tinyBnInvMod(four, eight, nullptr));
  tinyBnFree(four);
  tinyBnFree(eight);
  EXPECT_EQ(1u, tinyBnIsZero(zero));
  EXPECT_EQ(nullptr, tinyBN_bin2bn(out, 0, nullptr));
  for (BIGNUM *b : {a, x, y, g, cx, cy, q, rem, zero}) tinyBnFree(b);
}

TEST(BigNumber, BezoutIdentityOnRandomPairs) {
  std::mt19937_64 gen(42);
  for (int i = 0; i < 200; ++i) {
    u64 va = gen() % 1000000 + 1, vb = gen() % 1000000 + 1;
    BIGNUM *a = Num(va), *b = Num(vb), *x = tinyBnNew(), *y = tinyBnNew();
    BIGNUM *g = tinyBnGcd(a, b, nullptr, x, y);
    ASSERT_NE(nullptr, g);
    BIGNUM *ax = tinyBnMul(a, x, nullptr), *by = tinyBnMul(b, y, nullptr), *sum = tinyBnAdd(ax, by, nullptr);
    EXPECT_EQ(0, tinyBnCmp(sum, g)) << va << " " << vb;
    for (BIGNUM *n : {a, b, x, y, g, ax, by, sum}) tinyBnFree(n);
  }
}

TEST(BigNumber, ModularArithmetic) {
  BIGNUM *a = Num(17), *b = Num(5), *m = Num(7);
  // Frees the result after reading it, so a call can be nested in the expectation without leaking.
  auto word = [](BIGNUM *r) {
    u64 v = BN_get_word(r);
    tinyBnFree(r);
    return v;
  };
  EXPECT_EQ(1u, word(tinyBnAddMod(a, b, m, nullptr)));
  EXPECT_EQ(5u, word(tinyBnSubMod(a, 1, b, 1, m, nullptr)));
  EXPECT_EQ(1u, word(tinyBnMulMod(a, b, m, nullptr)));
  // 17 is 3 mod 7, and 3^5 = 243 = 34 * 7 + 5.
  EXPECT_EQ(5u, word(tinyBnExpMod(a, b, m, nullptr)));
  BIGNUM *three = Num(3);
  EXPECT_EQ(5u, word(tinyBnInvMod(three, m, nullptr)));
  tinyBnFree(three);
  EXPECT_EQ(3u, word(tinyBnMod(a, m, nullptr)));
  for (BIGNUM *n : {a, b, m}) tinyBnFree(n);
}
