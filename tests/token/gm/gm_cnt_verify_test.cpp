// Verification on the host and the PIN-token proof of the GM family, checked against signatures and MACs
// made with OpenSSL (through the emulator's crypto): a signature the family must accept, and the forgeries
// it must refuse.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/runtime/lib_init.h"
#include "sim/fatcard/crypto.h"
#include "tests/common/crypto/asym_key_records.h"
#include "tests/common/crypto/rsa_pkcs1.h"
#include "token/fat/fat_hooks.h"
#include "token/gm/gm_fp.h"
#include "token/gm/gm_keys.h"

namespace {

namespace crypto = sim::fatcard::crypto;
using Bytes = std::vector<u8>;
using talv::testing::Pkcs1DigestInfo;
using talv::testing::RsaPublicRecord;
using talv::testing::Sm2Record;

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class GmVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { QeCommonLibInit(); }
  void TearDown() override { QeCommonLibRelease(); }
  static const crypto::RsaKey &Rsa() {
    static const crypto::RsaKey k = crypto::rsaGenerate(2048);
    return k;
  }
  static const crypto::Sm2KeyPair &Sm2() {
    static const crypto::Sm2KeyPair k = crypto::sm2Generate();
    return k;
  }
  u32 Verify1G(const BlkAsymKeyTag &key, u32 hash, const Bytes &data, const Bytes &sig) {
    return GMCntVerifySig1G(1, &key, hash, data.data(), static_cast<u32>(data.size()), sig.data(),
                            static_cast<u32>(sig.size()));
  }
};

TEST_F(GmVerifyTest, FirstGenerationSignaturesOfOpenSsl) {
  const BlkAsymKeyTag rsa = RsaPublicRecord(Rsa()), sm2 = Sm2Record(Sm2(), false);
  const Bytes digest = crypto::digest("SHA256", Bytes{'a', 'b', 'c'});
  const Bytes info = Pkcs1DigestInfo("SHA256", digest);
  const Bytes rsaSig = *crypto::rsaSignPkcs1(Rsa(), info);
  const Bytes e = crypto::sm3(Bytes{'a', 'b', 'c'});
  const Bytes sm2Sig = crypto::sm2SignDigest(Sm2(), e);
  Bytes badRsa = rsaSig, badSm2 = sm2Sig;
  badRsa[10] ^= 1;
  badSm2[40] ^= 1;
  EXPECT_EQ(Verify1G(rsa, HASH_ALG_SHA256, info, rsaSig), 0u);
  EXPECT_EQ(Verify1G(rsa, HASH_ALG_SHA256, info, badRsa), 0xE0600006u);
  EXPECT_EQ(Verify1G(sm2, HASH_ALG_SM3, e, sm2Sig), 0u);
  EXPECT_EQ(Verify1G(sm2, HASH_ALG_SM3, e, badSm2), 0xE0600006u);
  // A short digest or signature is a bad signature, never a read past the caller's data.
  EXPECT_EQ(Verify1G(sm2, HASH_ALG_SM3, Bytes(e.begin(), e.begin() + 16), sm2Sig), 0xE0600006u);
  EXPECT_EQ(Verify1G(sm2, HASH_ALG_SM3, e, Bytes(sm2Sig.begin(), sm2Sig.begin() + 63)), 0xE0600006u);
}

// HASH_ALG_EXTERNAL: the value is the payload of a whole block, either the card's own form (zero bytes in
// front) or PKCS#1 type 1. A value that only matches the tail of some raw block is no signature.
TEST_F(GmVerifyTest, ExternalValuesNeedAWholeBlock) {
  const BlkAsymKeyTag rsa = RsaPublicRecord(Rsa());
  const Bytes value(36, 0x5C);
  const Bytes sig = *crypto::rsaSignPkcs1(Rsa(), value);
  // The opened blocks: zeros then the value, or garbage (or one stray byte among the zeros) then the value.
  const auto rawSignature = [&](u8 fill, size_t strayAt = 0) {
    Bytes raw(256, fill);
    raw[0] = 0;
    if (strayAt != 0) raw[strayAt] = 0x01;
    std::copy(value.begin(), value.end(), raw.end() - 36);
    return *crypto::rsaPrivateRaw(Rsa(), raw);
  };
  const Bytes zeroSig = rawSignature(0x00);
  struct Case {
    const char *name;
    Bytes data, sig;
    u32 rc;
  } cases[] = {
      {"the padded value", value, sig, 0},
      {"the value in zero bytes", value, zeroSig, 0},
      {"another value", Bytes(36, 0x5D), sig, 0xE0600006},
      {"another value in zero bytes", Bytes(36, 0x5D), zeroSig, 0xE0600006},
      {"empty value", {}, sig, 0xE0600006},
      {"its last byte only", Bytes{value.back()}, sig, 0xE0600006},
      {"its last bytes only, zero form", Bytes(value.end() - 4, value.end()), zeroSig, 0xE0600006},
      {"tail of an unpadded block", value, rawSignature(0x11), 0xE0600006},
      {"one stray byte among the zeros", value, rawSignature(0x00, 200), 0xE0600006},
      {"short signature", value, Bytes(sig.begin(), sig.end() - 1), 0xE0600006},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify1G(rsa, HASH_ALG_EXTERNAL, c.data, c.sig), c.rc);
  }
}

// The second generation finishes the hash: the SM2 Za of the signer's identity first, or a chaining value
// and count the host exported.
TEST_F(GmVerifyTest, SecondGenerationFinishesTheHash) {
  const Bytes message(300, 0x42);
  const BlkAsymKeyTag sm2 = Sm2Record(Sm2(), false), rsa = RsaPublicRecord(Rsa());
  const Bytes id = crypto::sm2DefaultId();
  const Bytes e = crypto::sm3(Concat(crypto::sm2Za(id, Sm2().x, Sm2().y), message));
  const Bytes sm2Sig = crypto::sm2SignDigest(Sm2(), e);

  BlkSign2GRequestTag r{};
  r.hashAlg = HASH_ALG_SM3;
  r.zaFlag = 1;
  std::memcpy(r.userId, id.data(), id.size());
  r.userIdLen = static_cast<u32>(id.size());
  r.count = 0xFFFFFFFF;
  r.data = message.data();
  r.dataLen = static_cast<u32>(message.size());
  EXPECT_EQ(GMCntVerifySig2G(1, &sm2, &r, sm2Sig.data(), 64), 0u);
  Bytes bad = sm2Sig;
  bad[0] ^= 1;
  EXPECT_EQ(GMCntVerifySig2G(1, &sm2, &r, bad.data(), 64), 0xE0600006u);
  EXPECT_EQ(GMCntVerifySig2G(1, &sm2, &r, sm2Sig.data(), 63), 0xE0600006u);

  // RSA, the first 64 bytes hashed by the host and handed over as a SHA-256 chaining value.
  const Bytes info = Pkcs1DigestInfo("SHA256", crypto::digest("SHA256", message));
  const Bytes rsaSig = *crypto::rsaSignPkcs1(Rsa(), info);
  tinyHash_st *h = nullptr;
  ASSERT_EQ(QeHashInit(&h, nullptr, HASH_ALG_SHA256), 0u);
  ASSERT_EQ(QeHashUpdate(h, message.data(), 64), 0u);
  u32 count = 0, block = 0, midLen = 0, digestLen = 0;
  ASSERT_EQ(QeHashGetMidValue(h, r.midValue, &count), 0u);
  ASSERT_EQ(QeHashGetInfo(h, &block, &midLen, &digestLen), 0u);
  QeHashRelease(h);
  BlkSign2GRequestTag r2{};
  r2.hashAlg = HASH_ALG_SHA256;
  std::memcpy(r2.midValue, r.midValue, sizeof r.midValue);
  r2.midLen = static_cast<u16>(midLen);
  r2.count = count;
  r2.data = message.data() + 64;
  r2.dataLen = static_cast<u32>(message.size() - 64);
  EXPECT_EQ(GMCntVerifySig2G(1, &rsa, &r2, rsaSig.data(), 256), 0u);
  r2.dataLen -= 1;
  EXPECT_EQ(GMCntVerifySig2G(1, &rsa, &r2, rsaSig.data(), 256), 0xE0600006u);
}

TEST(GmPinTokenProof, IsTheTokenHeadAndTheHmacOfTheChallenge) {
  u8 token[24], challenge[16], proof[24];
  for (u8 i = 0; i < 24; ++i) token[i] = static_cast<u8>(i * 7 + 1);
  for (u8 i = 0; i < 16; ++i) challenge[i] = static_cast<u8>(0xA0 + i);
  ASSERT_EQ(qe::gm::PinTokenProof(token, challenge, proof), 0u);
  u8 mac[32];
  unsigned macLen = 0;
  HMAC(EVP_sha256(), token, 24, challenge, 16, mac, &macLen);
  EXPECT_EQ(std::memcmp(proof, token, 8), 0);
  EXPECT_EQ(std::memcmp(proof + 8, mac, 16), 0);
}

}  // namespace
