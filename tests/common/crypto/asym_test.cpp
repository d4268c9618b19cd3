/*
 * Tests the calls that sign, verify, encrypt and generate keys for whatever type a key record
 * names: RSA, SM2 or one of several SECP curves. NewKey generates a pair inside a record, and the
 * tests hand that record to the calls under test. Output lengths go in as buffer size and come
 * back as bytes written, so the tests set them again between calls. One test also builds an RSA
 * signature by hand and has OpenSSL read it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rsa.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/ec_test_util.h"

using namespace cryptotest;

namespace {

// Adds nothing to CurveSuite beyond a suite name for these tests.
class Asym : public CurveSuite {};

// For RSA the length is the modulus size in bytes, so 128 means 1024 bits. SM2 and curve callers
// pass 0 and find the length filled in afterwards. A failed generation marks the test as failed
// but still returns the record.
std::unique_ptr<BlkAsymKeyTag> NewKey(u32 type, u32 length) {
  auto k = std::make_unique<BlkAsymKeyTag>();
  std::memset(k.get(), 0, sizeof(BlkAsymKeyTag));
  k->type = type;
  k->length = length;
  EXPECT_EQ(QE_OK, QeAsymGenKeyPair(k.get())) << type;
  return k;
}

}  // namespace

TEST_F(Asym, SignAndVerifyEveryKeyType) {
  struct Case {
    u32 type, length, hash, sigLen;
  };
  // An RSA signature is as long as the modulus, the others are two numbers of equal width: 2 * 66
  // = 132 for SECP521R1. SECP224K1 needs 2 * 29 = 58 because its group order has 225 bits.
  const Case cases[] = {
      {ASYM_ALG_RSA, 128, HASH_ALG_SHA256, 128},       {ASYM_ALG_SM2, 0, HASH_ALG_SM3, 64},
      {ECC_CURVE_SECP192R1, 0, HASH_ALG_SHA256, 48},   {ECC_CURVE_SECP224R1, 0, HASH_ALG_SHA256, 56},
      {ECC_CURVE_SECP256R1, 0, HASH_ALG_SHA256, 64},   {ECC_CURVE_SECP384R1, 0, HASH_ALG_SHA384, 96},
      {ECC_CURVE_SECP521R1, 0, HASH_ALG_SHA512, 132},  {ECC_CURVE_SECP192K1, 0, HASH_ALG_SHA256, 48},
      {ECC_CURVE_SECP224K1, 0, HASH_ALG_SHA256, 58},   {ECC_CURVE_SECP256K1, 0, HASH_ALG_SHA256, 64},
  };
  for (const auto &c : cases) {
    auto key = NewKey(c.type, c.length);
    Bytes msg = RandomBytes(77, c.type), sig(600);
    u32 n = 0;
    // With a null output the call only reports the size, even though n is 0.
    ASSERT_EQ(QE_OK, QeAsymSignMsg(key.get(), c.hash, msg.data(), 77, nullptr, &n));
    EXPECT_EQ(c.sigLen, n) << c.type;
    n = c.sigLen - 1;
    EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QeAsymSignMsg(key.get(), c.hash, msg.data(), 77, sig.data(), &n));
    n = u32(sig.size());
    ASSERT_EQ(QE_OK, QeAsymSignMsg(key.get(), c.hash, msg.data(), 77, sig.data(), &n)) << c.type;
    ASSERT_EQ(c.sigLen, n);
    EXPECT_EQ(QE_OK, QeAsymVerifySignatureMsg(key.get(), 1, c.hash, msg.data(), 77, sig.data(), n)) << c.type;
    // One flipped bit keeps the length right and must fail as a bad signature; a signature one
    // byte short is refused as a bad parameter instead.
    sig[3] ^= 0x10;
    EXPECT_EQ(QE_ERR_VERIFY, QeAsymVerifySignatureMsg(key.get(), 1, c.hash, msg.data(), 77, sig.data(), n)) << c.type;
    EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymVerifySignatureMsg(key.get(), 1, c.hash, msg.data(), 77, sig.data(), n - 1));
  }
}

TEST_F(Asym, RecordLengthsAndRefusals) {
  auto sm2 = NewKey(ASYM_ALG_SM2, 0);
  EXPECT_EQ(32u, sm2->length) << "a fresh record carries its length";
  auto p521 = NewKey(ECC_CURVE_SECP521R1, 0);
  // 521 bits round up to 66 bytes.
  EXPECT_EQ(66u, p521->length);
  auto k1 = NewKey(ECC_CURVE_SECP224K1, 0);
  EXPECT_EQ(29u, k1->length);
  u8 digest[32] = {1}, out[64];
  u32 n = 0;
  EXPECT_EQ(QE_OK, QeAsymSign(sm2.get(), digest, nullptr, &n));
  EXPECT_EQ(64u, n);
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymSign(sm2.get(), digest, nullptr, nullptr));
  sm2->length = 0;
  // The buffer is large enough for a signature, so the refusal comes from the record's zero
  // length.
  n = 64;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymSign(sm2.get(), digest, out, &n));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymSignMsg(sm2.get(), HASH_ALG_SHA256, digest, 32, out, &n));
  // With the length restored, the hash is the only thing left to object to: SM2 does not sign with
  // SHA-256 here.
  sm2->length = 32;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymSignMsg(sm2.get(), HASH_ALG_SHA256, digest, 32, out, &n));
  BlkAsymKeyTag unknown{};
  unknown.type = 3;
  EXPECT_EQ(QE_ERR_NOT_SUPPORTED, QeAsymGenKeyPair(&unknown));
  EXPECT_EQ(QE_ERR_NOT_SUPPORTED, QeAsymSign(&unknown, digest, out, &n));
  // The hash call returns the digest length, and 0 reports failure. With 1 as first argument the
  // key matters and its unknown type fails; with 0 a null key is fine.
  EXPECT_EQ(0u, QeSm3Hash(1, &unknown, digest, 32, out));
  EXPECT_EQ(32u, QeSm3Hash(0, nullptr, digest, 32, out));
}

TEST_F(Asym, EncryptionAndDecryption) {
  auto sm2 = NewKey(ASYM_ALG_SM2, 0);
  // The ciphertext is 96 bytes longer than the message: a curve point of 64 bytes and a hash of
  // 32.
  Bytes msg = RandomBytes(50, 1), ct(146), back(50);
  u32 n = 146;
  ASSERT_EQ(QE_OK, QeAsymEnc(sm2.get(), msg.data(), 50, ct.data(), &n));
  u32 m = 50;
  ASSERT_EQ(QE_OK, QeAsymDec(sm2.get(), ct.data(), 146, back.data(), &m));
  EXPECT_EQ(ToHex(msg), ToHex(back));

  auto rsa = NewKey(ASYM_ALG_RSA, 128);
  Bytes block = RandomBytes(128, 2), enc(128), dec(128);
  // A zero top byte keeps the number below the modulus, as RSA without padding requires.
  block[0] = 0;
  for (u32 len : {127u, 129u}) {
    n = 128;
    EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymEnc(rsa.get(), block.data(), len, enc.data(), &n));
    EXPECT_EQ(QE_ERR_INVALID_PARAM, QeAsymDec(rsa.get(), block.data(), len, enc.data(), &n));
  }
  n = 128;
  ASSERT_EQ(QE_OK, QeAsymEnc(rsa.get(), block.data(), 128, enc.data(), &n));
  n = 128;
  ASSERT_EQ(QE_OK, QeAsymDec(rsa.get(), enc.data(), 128, dec.data(), &n));
  EXPECT_EQ(ToHex(block), ToHex(dec));
}

// The 36-byte MD5 || SHA-1 form carries no DigestInfo; an OpenSSL signature of that form verifies.
TEST_F(Asym, RsaMd5Sha1SignatureFromOpenSsl) {
  auto rsa = NewKey(ASYM_ALG_RSA, 128);
  const BlkRsaKeyTag &k = rsa->body.rsa;
  Bytes msg = RandomBytes(60, 3), digest(36);
  tinyHashData(HASH_ALG_MD5, msg.data(), 60, digest.data());
  // SHA-1 goes behind the 16 bytes of MD5, and its 20 bytes complete the 36.
  tinyHashData(HASH_ALG_SHA1, msg.data(), 60, digest.data() + 16);
  // The signature built by hand from the raw block: 00 01 FF.. 00 digest.
  Bytes block(128, 0xFF);
  block[0] = 0;
  block[1] = 1;
  // Ends the run of FF at index 91, right before the digest in bytes 92 to 127.
  block[128 - 37] = 0;
  std::copy(digest.begin(), digest.end(), block.end() - 36);
  Bytes sig(128);
  ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt3(128, &k, block.data(), sig.data()));
  EXPECT_EQ(QE_OK, QeAsymVerifySignatureMsg(rsa.get(), 0, HASH_ALG_MD5_SHA1, msg.data(), 60, sig.data(), 128));
  // OpenSSL agrees on the same block.
  BIGNUM *n = BN_bin2bn(k.n, 128, nullptr), *e = BN_bin2bn(k.e, int(k.eLen), nullptr);
  RSA *pub = RSA_new();
  // The RSA object takes over n and e here, so RSA_free below releases them as well.
  RSA_set0_key(pub, n, e, nullptr);
  Bytes recovered(128);
  ASSERT_EQ(36, RSA_public_decrypt(128, sig.data(), recovered.data(), pub, RSA_PKCS1_PADDING));
  EXPECT_EQ(ToHex(digest), ToHex(recovered.data(), 36));
  RSA_free(pub);
  // A signature with bad padding is an invalid signature, not a data error.
  Bytes junk = RandomBytes(128, 4);
  // Keeps the junk below the modulus, so the failure comes from the padding found after the RSA
  // step.
  junk[0] = 0;
  EXPECT_EQ(QE_ERR_VERIFY, QeAsymVerifySignature(rsa.get(), HASH_ALG_SHA256, digest.data(), junk.data(), 128));
  Bytes out(128);
  u32 len = 0;
  // len starts at 0 and the call still succeeds: it is output only here, so the buffer must hold a
  // full modulus.
  ASSERT_EQ(QE_OK, QeRsaSign(rsa.get(), HASH_ALG_SHA256, digest.data(), out.data(), &len));
  EXPECT_EQ(128u, len);
  EXPECT_EQ(QE_OK, QeAsymVerifySignature(rsa.get(), HASH_ALG_SHA256, digest.data(), out.data(), 128));
}
