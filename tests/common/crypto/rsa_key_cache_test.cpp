// The cache of prepared RSA key objects: the same answers as an independent computation whether an entry
// is reused or built, never a stale object for changed key material, a bounded size, and nothing left after
// a clear.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/crypto/qe_rsa.h"
#include "common/crypto/rsa_key_cache.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

constexpr u16 kModLen = 128;

class RsaKeyCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new BlkRsaKeyTag();
    std::memset(key_, 0, sizeof(*key_));
    ASSERT_EQ(QE_OK, tinyRsaGen(kModLen, 65537, key_));
  }
  static void TearDownTestSuite() { delete key_; }
  void SetUp() override { qecrypto::ClearRsaKeyCache(); }
  void TearDown() override { qecrypto::ClearRsaKeyCache(); }

  static BlkRsaKeyTag *key_;
};
BlkRsaKeyTag *RsaKeyCache::key_ = nullptr;

// in^exponent mod n, computed by OpenSSL's plain arithmetic.
Bytes PowerMod(const Bytes &in, const u8 *exponent, size_t exponentLen, const u8 *n) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *b = BN_bin2bn(in.data(), int(in.size()), nullptr), *e = BN_bin2bn(exponent, int(exponentLen), nullptr);
  BIGNUM *m = BN_bin2bn(n, kModLen, nullptr), *r = BN_new();
  BN_mod_exp(r, b, e, m, ctx);
  Bytes out(kModLen);
  BN_bn2binpad(r, out.data(), kModLen);
  for (BIGNUM *x : {b, e, m, r}) BN_free(x);
  BN_CTX_free(ctx);
  return out;
}

Bytes Input(unsigned seed) {
  Bytes in = RandomBytes(kModLen, seed);
  in[0] = 0;
  return in;
}

Bytes Private(const BlkRsaKeyTag &k, const Bytes &in) {
  Bytes out(kModLen);
  EXPECT_EQ(QE_OK, tinyRsaPrivateEncrypt3(kModLen, &k, in.data(), out.data()));
  return out;
}

Bytes Public(const u8 *n, u32 e, const Bytes &in) {
  Bytes out(kModLen);
  EXPECT_EQ(QE_OK, tinyRsaPublicEncrypt(kModLen, n, e, in.data(), out.data()));
  return out;
}

}  // namespace

TEST_F(RsaKeyCache, ReusedEntriesGiveTheSameAnswersAsAFreshComputation) {
  for (unsigned i = 0; i < 3; ++i) {
    Bytes in = Input(i);
    EXPECT_EQ(ToHex(PowerMod(in, key_->d, kModLen, key_->n)), ToHex(Private(*key_, in))) << i;
    Bytes out(kModLen);
    ASSERT_EQ(QE_OK, tinyRsaPrivateDecrypt(kModLen, key_->d, key_->n, 65537, in.data(), out.data()));
    EXPECT_EQ(ToHex(PowerMod(in, key_->d, kModLen, key_->n)), ToHex(out)) << i;
    EXPECT_EQ(ToHex(PowerMod(in, key_->e, key_->eLen, key_->n)), ToHex(Public(key_->n, 65537, in))) << i;
  }
  EXPECT_EQ(3u, qecrypto::RsaKeyCacheSize());  // the full key, the (d, n, e) key and the public key
}

TEST_F(RsaKeyCache, ChangedKeyMaterialInTheSameRecordIsNotServedFromTheCache) {
  BlkRsaKeyTag other = *key_;
  Bytes in = Input(9);
  Bytes before = Private(other, in);
  ASSERT_EQ(QE_OK, tinyRsaGen(kModLen, 65537, &other));  // a new key in the same record
  EXPECT_NE(ToHex(before), ToHex(Private(other, in)));
  EXPECT_EQ(ToHex(PowerMod(in, other.d, kModLen, other.n)), ToHex(Private(other, in)));
}

TEST_F(RsaKeyCache, StaysBoundedAndClearsToNothing) {
  // Distinct public exponents make distinct key material without generating keys.
  Bytes in = Input(3);
  for (u32 e = 3; e < 3 + 2 * (qecrypto::kRsaKeyCacheCapacity + 2); e += 2) {
    u8 exponent[4] = {u8(e >> 24), u8(e >> 16), u8(e >> 8), u8(e)};
    EXPECT_EQ(ToHex(PowerMod(in, exponent, 4, key_->n)), ToHex(Public(key_->n, e, in))) << e;
    EXPECT_LE(qecrypto::RsaKeyCacheSize(), qecrypto::kRsaKeyCacheCapacity);
  }
  EXPECT_EQ(qecrypto::kRsaKeyCacheCapacity, qecrypto::RsaKeyCacheSize());
  qecrypto::ClearRsaKeyCache();
  EXPECT_EQ(0u, qecrypto::RsaKeyCacheSize());
}

// Key material larger than the cache holds (a (d, n, e) key of 9600 bits) is used for the call only. With
// d = e = 1 OpenSSL's blinding cancels for any odd modulus, so no such key has to be generated.
TEST_F(RsaKeyCache, LargerKeysAreServedUncached) {
  constexpr u16 kLong = 1200;
  Bytes n = RandomBytes(kLong, 5), d(kLong, 0), in = RandomBytes(kLong, 7), out(kLong);
  n[0] |= 0x80;
  n[kLong - 1] |= 1;
  d[kLong - 1] = 1;
  in[0] = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt(kLong, d.data(), n.data(), 1, in.data(), out.data()));
    EXPECT_EQ(ToHex(in), ToHex(out)) << round;
  }
  EXPECT_EQ(0u, qecrypto::RsaKeyCacheSize());
}

// One prepared object serves several threads at once (OpenSSL's blinding is shared under its own lock).
TEST_F(RsaKeyCache, OneEntryServesConcurrentPrivateOperations) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      for (unsigned i = 0; i < 8; ++i) {
        Bytes in = Input(100 * unsigned(t) + i), out(kModLen);
        if (tinyRsaPrivateEncrypt3(kModLen, key_, in.data(), out.data()) != QE_OK ||
            out != PowerMod(in, key_->d, kModLen, key_->n))
          ++wrong[size_t(t)];
      }
    });
  for (auto &t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(0, wrong[size_t(t)]) << t;
  EXPECT_EQ(1u, qecrypto::RsaKeyCacheSize());
}
