// The small wrappers and the public-key rules of the back end that need no token: UUID texts, the library
// lock, public-key comparison and the CKA_ID made from a public key (checked against OpenSSL's encodings).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "common/crypto/qe_asym_key.h"
#include "sim/fatcard/crypto.h"
#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/p11_wrappers.h"
#include "tests/common/crypto/asym_key_records.h"

namespace {

namespace crypto = sim::fatcard::crypto;
using talv::testing::RsaPublicRecord;
using talv::testing::Sm2Record;

// Both generators must obey the same rules, so one loop runs each of them with room for 128, 37
// and 36 bytes. The 'x' filling shows what a call wrote: a length of 36 means that the generator
// set the terminator itself.
TEST(P11Wrappers, UuidTextsAreUpperCaseHexInFiveGroupsAndNeedRoomFor37) {
  for (auto generate : {&UUID_Gen, &PkcsGenUUID}) {
    char text[128];
    std::memset(text, 'x', sizeof text);
    generate(text, sizeof text);
    ASSERT_EQ(std::strlen(text), 36u);
    for (size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(text[i], '-') << i;
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) && !std::islower(text[i])) << text;
    }
    char other[37];
    generate(other, sizeof other);
    EXPECT_NE(std::string(other), std::string(text));
    // One byte short of 36 characters plus the terminator. The expected result is 36 zero bytes,
    // not a cut text.
    char small[36];
    std::memset(small, 'x', sizeof small);
    generate(small, sizeof small);
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '\0'));
  }
}

TEST(P11Wrappers, LockDoesNothingBeforeCreateAndIsRecursiveAndOneAfterCreatingTwice) {
  EXPECT_EQ(pkcsLock(), 0u);
  EXPECT_EQ(pkcsUnlock(), 0u);
  EXPECT_EQ(pkcsDestroyLock(), 0u);
  ASSERT_EQ(pkcsCreateLock(), 0u);
  ASSERT_EQ(pkcsCreateLock(), 0u);  // keeps the lock: one taken below must still exclude others
  EXPECT_EQ(pkcsLock(), 0u);
  // The same thread takes the lock a second time; a lock that is not recursive would hang or fail
  // here.
  EXPECT_EQ(pkcsLock(), 0u);
  std::atomic<bool> entered = false;
  std::thread other([&] {
    pkcsLock();
    entered = true;
    pkcsUnlock();
  });
  // The wait gives the other thread time to reach the lock. A thread that starts late cannot fail
  // the check below, since entered is still false then.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  EXPECT_EQ(pkcsUnlock(), 0u);
  // Two takes need two releases. After only one, the other thread would stay blocked and join
  // would not return.
  EXPECT_EQ(pkcsUnlock(), 0u);
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(pkcsDestroyLock(), 0u);
  EXPECT_EQ(pkcsLock(), 0u);
  EXPECT_EQ(pkcsUnlock(), 0u);
}

TEST(P11Wrappers, WaitForThreadToEndAnswersZero) { EXPECT_EQ(WaitForThreadToEnd(nullptr), 0u); }

TEST(P11KeyRules, ComparePubKeyTable) {
  const crypto::RsaKey rsa = crypto::rsaGenerate(1024);
  const crypto::Sm2KeyPair sm2 = crypto::sm2Generate(), otherSm2 = crypto::sm2Generate();
  BlkAsymKeyTag changedModulus = RsaPublicRecord(rsa);
  changedModulus.body.rsa.n[127] ^= 1;
  BlkAsymKeyTag changedExponent = RsaPublicRecord(rsa);
  // Puts 3 in the last byte of the exponent, which is a change only while the generated exponent
  // does not already end in 3.
  changedExponent.body.rsa.e[changedExponent.body.rsa.eLen - 1] = 3;
  BlkAsymKeyTag sameY = Sm2Record(sm2, false);
  // X comes from the other pair and Y stays, so a comparison that looked at Y alone would wrongly
  // report a match.
  std::memcpy(sameY.body.sm2.x, otherSm2.x.data(), 32);
  BlkAsymKeyTag otherAlgorithm = Sm2Record(sm2, false);
  otherAlgorithm.type = ASYM_ALG_ECC | 3;
  struct Case {
    const char *name;
    BlkAsymKeyTag a, b;
    u32 expected;
  } cases[] = {
      {"same RSA key", RsaPublicRecord(rsa), RsaPublicRecord(rsa), 0},
      {"RSA exponents differ by leading zero bytes only", RsaPublicRecord(rsa), RsaPublicRecord(rsa, 3), 0},
      {"RSA moduli differ", RsaPublicRecord(rsa), changedModulus, 6},
      {"RSA exponents differ", RsaPublicRecord(rsa), changedExponent, 6},
      {"same SM2 key", Sm2Record(sm2, false), Sm2Record(sm2, false), 0},
      {"SM2 X differs", Sm2Record(sm2, false), sameY, 6},
      {"SM2 and RSA", Sm2Record(sm2, false), RsaPublicRecord(rsa), 6},
      {"other curves never match", otherAlgorithm, otherAlgorithm, 6},
  };
  for (const Case &c : cases) {
    // Each pair is compared in both orders, since the answer must not depend on which key comes
    // first: 0 for a match, 6 for anything else.
    EXPECT_EQ(ComparePubKey(&c.a, &c.b), c.expected) << c.name;
    EXPECT_EQ(ComparePubKey(&c.b, &c.a), c.expected) << c.name;
  }
  EXPECT_EQ(ComparePubKey(nullptr, &cases[0].a), 6u);
}

sim::fatcard::Bytes Sha1(const sim::fatcard::Bytes &data) { return crypto::digest("SHA1", data); }

// OpenSSL's PKCS#1 RSAPublicKey encoding of (n, e).
sim::fatcard::Bytes OpenSslRsaPublicDer(const crypto::RsaKey &k) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to n and e instead of copying them, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  BIGNUM *n = BN_bin2bn(k.n.data(), static_cast<int>(k.n.size()), nullptr);
  BIGNUM *e = BN_bin2bn(k.e.data(), static_cast<int>(k.e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  unsigned char *der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below. For an RSA
  // key the result is the bare pair of modulus and exponent, without the algorithm identifier that
  // i2d_PUBKEY would add.
  const int len = i2d_PublicKey(pkey, &der);
  // A failed encoding returns a negative length; clamped to 0, it gives an empty result instead of
  // a reversed range.
  sim::fatcard::Bytes out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}

TEST(P11KeyRules, DefaultCkaIdIsSha1OfTheDerPublicKeyWithinTheRoom) {
  const crypto::RsaKey rsa = crypto::rsaGenerate(1024);
  const crypto::Sm2KeyPair sm2 = crypto::sm2Generate();
  // 0x04 marks an uncompressed point. With X and Y of 32 bytes each, the hash runs over 65 bytes.
  sim::fatcard::Bytes point{0x04};
  point.insert(point.end(), sm2.x.begin(), sm2.x.end());
  point.insert(point.end(), sm2.y.begin(), sm2.y.end());
  const BlkAsymKeyTag rsaKey = RsaPublicRecord(rsa), sm2Key = Sm2Record(sm2, false);
  struct Case {
    const char *name;
    const BlkAsymKeyTag *key;
    sim::fatcard::Bytes expected;
  } cases[] = {{"RSA", &rsaKey, Sha1(OpenSslRsaPublicDer(rsa))}, {"SM2", &sm2Key, Sha1(point)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    u8 id[128] = {};
    u32 len = sizeof id;
    // len goes in as the room, 128, and must come back as 20, or the range compared below would be
    // longer than the digest.
    ASSERT_EQ(PlatformPkcsGetDefaultCkaIdByPubKey(c.key, "ignored", 1, id, &len), 0u);
    EXPECT_EQ(sim::fatcard::Bytes(id, id + len), c.expected);
    // The room is checked: 19 bytes are too few and stay untouched.
    u8 small[20] = {};
    len = 19;
    EXPECT_EQ(PlatformPkcsGetDefaultCkaIdByPubKey(c.key, nullptr, 2, small, &len), 0x150u);
    // The refused call raises len from 19 to the 20 bytes needed, so a caller can try again with
    // enough room.
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(sim::fatcard::Bytes(small, small + 20), sim::fatcard::Bytes(20, 0));
  }
  // A zeroed record has type 0 and is refused even though the room of 20 bytes would do.
  BlkAsymKeyTag empty{};
  u8 id[20];
  u32 len = sizeof id;
  EXPECT_EQ(PlatformPkcsGetDefaultCkaIdByPubKey(&empty, nullptr, 1, id, &len), 0xE0600019u);
}

}  // namespace
