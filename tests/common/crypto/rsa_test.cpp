/*
 * Exercises RSA key generation, PKCS#1 v1.5 and PSS signatures, the private-key paths and mask
 * generation, largely by crossing results with OpenSSL's EVP layer or with Wycheproof case files.
 * Several tests share one lazily generated 1024-bit key, which ToEvp rebuilds as an EVP key so
 * that either side can verify what the other signed. Signing takes two steps: a padding call
 * builds a block as long as the modulus, then a raw private operation turns it into the signature.
 * PSS checking runs the other way, public operation first and padding check second. Sizes are in
 * bytes, except in QeRsaGen and RSA_PQGetKey, which take bits.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

// One 1024-bit key per test binary: generation is the slow part.
const BlkRsaKeyTag &Key1024() {
  // Built on the first call and kept until the process ends. EXPECT is used inside the lambda
  // because ASSERT needs a void function, so a failed generation is reported but the record is
  // still returned.
  static BlkRsaKeyTag *key = [] {
    auto *k = new BlkRsaKeyTag();
    std::memset(k, 0, sizeof(*k));
    EXPECT_EQ(QE_OK, tinyRsaGen(128, 65537, k));
    return k;
  }();
  return *key;
}

// Reads n big-endian bytes; the caller owns the new number and must free it.
BIGNUM *Bn(const u8 *p, size_t n) { return BN_bin2bn(p, int(n), nullptr); }

// The same key as an OpenSSL EVP key, for the independent side of each check.
EVP_PKEY *ToEvp(const BlkRsaKeyTag &k, u32 modLen) {
  // The primes and the CRT values are half as long as the modulus: 64 bytes each for a 128-byte
  // key.
  u32 half = modLen / 2;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *bns[] = {Bn(k.n, modLen), Bn(k.e, k.eLen), Bn(k.d, modLen), Bn(k.p, half),
                   Bn(k.q, half),   Bn(k.dp, half),  Bn(k.dq, half),  Bn(k.qinv, half)};
  // Matched to bns by index, so the two arrays must keep the same order.
  const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param copies them out,
  // which is why they are freed only at the end.
  for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], bns[i]);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // The key takes its own copy of the parameters, so they can be released while pkey lives on. If
  // the import fails pkey stays null; otherwise the caller must free it.
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM *b : bns) BN_free(b);
  return pkey;
}

// Hashes and signs msg in one go. The salt length is applied only for PSS, since PKCS#1 v1.5 has
// no salt.
Bytes EvpSign(EVP_PKEY *key, const char *md, const Bytes &msg, int padding, int saltLen = 0) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Filled in by the init call and owned by ctx, so it is not freed separately.
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr);
  EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
  if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen);
  size_t n = 0;
  // With a null output this reports the signature size; the second call then writes the signature.
  EVP_DigestSign(ctx, nullptr, &n, msg.data(), msg.size());
  Bytes sig(n);
  EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool EvpVerify(EVP_PKEY *key, const char *md, const Bytes &msg, const Bytes &sig, int padding, int saltLen = 0) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_DigestVerifyInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr);
  EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
  if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen);
  // OpenSSL returns 1 only for a good signature; a mismatch and an internal error both end up as
  // false.
  bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

TEST(Rsa, GeneratedKeyHasTheRequestedShape) {
  Bytes n(128), e(4), d(128), p(64), q(64), dp(64), dq(64), qi(64);
  ASSERT_EQ(QE_OK, QeRsaGen(1024, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(), qi.data()));
  // The exponent is written as four big-endian bytes, so 65537 keeps its leading zero byte.
  EXPECT_EQ("00010001", ToHex(e));
  // A set top bit shows that the modulus has the full 1024 bits and not one less.
  EXPECT_GE(n[0], 0x80);
  // Hex strings of equal length sort like the numbers they spell, so this checks p > q, the order
  // that the CRT coefficient depends on.
  EXPECT_GT(ToHex(p), ToHex(q));
  // The buffers only have room for a 1024-bit key, so the refusal has to come before anything is
  // written.
  EXPECT_EQ(QE_ERR_INVALID_PARAM,
            QeRsaGen(3072, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(), qi.data()));
}

TEST(Rsa, KeyGenerationDrawsFromTheLibraryGenerator) {
  u64 before = qecrypto::RandOutputRequests();
  BlkRsaKeyTag k;
  ASSERT_EQ(QE_OK, tinyRsaGen(64, 65537, &k));
  // A strict comparison with before + 2 asks for at least three requests while one 512-bit key is
  // made.
  EXPECT_GT(qecrypto::RandOutputRequests(), before + 2);
}

TEST(Rsa, SignaturesInteroperateWithOpenSsl) {
  const BlkRsaKeyTag &k = Key1024();
  EVP_PKEY *evp = ToEvp(k, 128);
  ASSERT_NE(nullptr, evp);
  Bytes msg = RandomBytes(100, 1);
  const std::pair<u32, const char *> hashes[] = {
      {HASH_ALG_MD5, "MD5"}, {HASH_ALG_SHA1, "SHA1"}, {HASH_ALG_SHA256, "SHA256"}, {HASH_ALG_SHA512, "SHA512"}};
  for (auto [alg, md] : hashes) {
    Bytes block(128), digest(64), sig(128);
    // Hashes the message and writes both the padded 128-byte block and the bare digest. The digest
    // buffer has 64 bytes to fit SHA-512, the longest of the four.
    ASSERT_EQ(QE_OK, QeRsaGenSignData(128, alg, msg.data(), u32(msg.size()), block.data(), digest.data()));
    ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt3(128, &k, block.data(), sig.data()));
    EXPECT_TRUE(EvpVerify(evp, md, msg, sig, RSA_PKCS1_PADDING)) << md;
    Bytes theirs = EvpSign(evp, md, msg, RSA_PKCS1_PADDING);
    // PKCS#1 v1.5 padding has no random part, so two correct signers must agree byte for byte.
    EXPECT_EQ(ToHex(theirs), ToHex(sig)) << md;
    u32 dlen = tinyHashData(alg, msg.data(), u32(msg.size()), digest.data());
    EXPECT_EQ(QE_OK, QeRsaVerify(128, k.n, k.e, k.eLen, digest.data(), dlen, theirs.data(), 128)) << md;
    // One flipped bit makes the signature open to an unrelated block, which must count as a failed
    // verification and not as a bad parameter.
    theirs[5] ^= 1;
    EXPECT_EQ(QE_ERR_VERIFY, QeRsaVerify(128, k.n, k.e, k.eLen, digest.data(), dlen, theirs.data(), 128));
  }
  EVP_PKEY_free(evp);
}

// The same input goes through four private paths: the whole key record, n with d, the CRT values,
// and d with n and an explicit exponent. They must agree, and the public operation must undo them.
TEST(Rsa, PrivateOperationsAgree) {
  const BlkRsaKeyTag &k = Key1024();
  Bytes in = RandomBytes(128, 3);
  // The raw operation needs an input below the modulus. The modulus starts with at least 0x80, so
  // a first byte of 0x01 guarantees that.
  in[0] = 0x01;
  Bytes a(128), b(128), c(128), d(128), back(128);
  ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt3(128, &k, in.data(), a.data()));
  ASSERT_EQ(QE_OK, QeRsaDecD(128, k.n, k.d, in.data(), b.data()));
  ASSERT_EQ(QE_OK, QeRsaDec(128, k.p, k.q, k.dp, k.dq, k.qinv, in.data(), c.data()));
  ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt(128, k.d, k.n, 65537, in.data(), d.data()));
  EXPECT_EQ(ToHex(a), ToHex(b));
  EXPECT_EQ(ToHex(a), ToHex(c));
  EXPECT_EQ(ToHex(a), ToHex(d));
  ASSERT_EQ(QE_OK, QeRsaEnc(128, k.n, k.e, k.eLen, a.data(), back.data()));
  EXPECT_EQ(ToHex(in), ToHex(back));
  // 128 bytes of 0xFF are 2^1024 - 1, which exceeds every 1024-bit modulus, so the public and the
  // private operation must both refuse it.
  Bytes big(128, 0xFF);
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeRsaEnc(128, k.n, k.e, k.eLen, big.data(), back.data()));
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeRsaDecD(128, k.n, k.d, big.data(), back.data()));
}

// The private operations that get no exponent must not assume 65537: a key with e = 3 gives plain values.
TEST(Rsa, PrivateOperationsDoNotAssumeTheExponent) {
  BlkRsaKeyTag k;
  std::memset(&k, 0, sizeof(k));
  ASSERT_EQ(QE_OK, tinyRsaGen(128, 3, &k));
  // The length stays four even though 3 would fit in one byte.
  ASSERT_EQ(4u, k.eLen);
  Bytes in = RandomBytes(128, 8), sig(128), sig2(128), sig3(128), back(128);
  // A zero first byte keeps the input below the modulus.
  in[0] = 0;
  ASSERT_EQ(QE_OK, QeRsaDecD(128, k.n, k.d, in.data(), sig.data()));
  ASSERT_EQ(QE_OK, QeRsaDec(128, k.p, k.q, k.dp, k.dq, k.qinv, in.data(), sig2.data()));
  ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt3(128, &k, in.data(), sig3.data()));
  EXPECT_EQ(ToHex(sig), ToHex(sig2));
  EXPECT_EQ(ToHex(sig), ToHex(sig3));
  ASSERT_EQ(QE_OK, QeRsaEnc(128, k.n, k.e, k.eLen, sig.data(), back.data()));
  EXPECT_EQ(ToHex(in), ToHex(back));
}

// With e = 3 a signer can forge blocks whose digest is preceded by arbitrary bytes; the whole block is compared.
TEST(Rsa, VerificationComparesTheWholeBlock) {
  BlkRsaKeyTag k;
  std::memset(&k, 0, sizeof(k));
  ASSERT_EQ(QE_OK, tinyRsaGen(128, 3, &k));
  Bytes digest = RandomBytes(32, 4);
  // Signs a hand-made block: 00 01, ffCount bytes of FF, zeros, and the payload flush with the
  // end. Whatever the FF run and the payload leave uncovered stays zero, so the first such byte
  // acts as the separator.
  auto signBlock = [&](const Bytes &payload, size_t ffCount) {
    Bytes block(128, 0);
    block[1] = 0x01;
    std::fill(block.begin() + 2, block.begin() + 2 + ffCount, 0xFF);
    std::copy(payload.begin(), payload.end(), block.end() - payload.size());
    Bytes sig(128);
    EXPECT_EQ(QE_OK, QeRsaDecD(128, k.n, k.d, block.data(), sig.data()));
    return sig;
  };
  // The SHA-256 prefix takes 19 bytes, so with the 32-byte digest the payload is 51 bytes long.
  Bytes info(19);
  QeHashGetOid(HASH_ALG_SHA256, info.data());
  Bytes good = info;
  good.insert(good.end(), digest.begin(), digest.end());
  // A correct block has a single zero separator: 128 - 3 - 51 = 74 FF bytes fill offsets 2 to 75,
  // the separator is at 76 and the payload starts at 77.
  Bytes sig = signBlock(good, 128 - 3 - good.size());
  EXPECT_EQ(QE_OK, QeRsaVerify(128, k.n, k.e, 4, digest.data(), 32, sig.data(), 128));
  // The verifier takes either the bare digest or the complete DigestInfo as the expected value.
  EXPECT_EQ(QE_OK, QeRsaVerify(128, k.n, k.e, 4, good.data(), u32(good.size()), sig.data(), 128));
  // Garbage between the separator and the digest, no DigestInfo, or a short FF run: refused.
  Bytes garbage(40, 0x5A);
  garbage.insert(garbage.end(), digest.begin(), digest.end());
  // The payload is 40 + 32 = 72 bytes and starts at offset 56, so the digest still sits at the
  // very end; a check of the tail alone would accept it.
  EXPECT_EQ(QE_ERR_VERIFY, QeRsaVerify(128, k.n, k.e, 4, digest.data(), 32, signBlock(garbage, 8).data(), 128));
  EXPECT_EQ(QE_ERR_VERIFY, QeRsaVerify(128, k.n, k.e, 4, digest.data(), 32, signBlock(good, 2).data(), 128));
  // A signature whose length differs from the modulus is a parameter error, reported differently
  // from a mismatch.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeRsaVerify(128, k.n, k.e, 4, digest.data(), 32, sig.data(), 127));
}

TEST(Rsa, WycheproofPkcs1Signatures) {
  auto doc = ReadWycheproof("rsa_signature_2048_sha256_test.json");
  int cases = 0;
  for (const auto &group : doc["testGroups"]) {
    // A modulus written with a leading zero byte has 257 bytes; the loop below trims it to the 256
    // that the verifier is told to read.
    Bytes n = FromHex(group["publicKey"]["modulus"]), e = FromHex(group["publicKey"]["publicExponent"]);
    while (n.size() > 256 && n[0] == 0) n.erase(n.begin());
    for (const auto &t : group["tests"]) {
      ++cases;
      Bytes msg = FromHex(t["msg"]), sig = FromHex(t["sig"]);
      u8 digest[32];
      qecrypto::HashBytes(HASH_ALG_SHA256, msg.data(), msg.size(), digest);
      u32 rc = QeRsaVerify(256, n.data(), e.data(), u32(e.size()), digest, 32, sig.data(), u32(sig.size()));
      // A case marked neither valid nor invalid is counted, but its return code is not judged.
      if (t["result"] == "valid") { EXPECT_EQ(QE_OK, rc) << "case " << t["tcId"]; }
      if (t["result"] == "invalid") { EXPECT_NE(QE_OK, rc) << "case " << t["tcId"]; }
    }
  }
  // Catches a loop that skipped cases, which would otherwise pass unnoticed.
  EXPECT_EQ(doc["numberOfTests"].get<int>(), cases);
}

TEST(Rsa, WycheproofPss) {
  auto doc = ReadWycheproof("rsa_pss_2048_sha256_mgf1_32_test.json");
  int cases = 0;
  for (const auto &group : doc["testGroups"]) {
    Bytes n = FromHex(group["publicKey"]["modulus"]), e = FromHex(group["publicKey"]["publicExponent"]);
    while (n.size() > 256 && n[0] == 0) n.erase(n.begin());
    // The salt length is accepted as a JSON string or number; both are turned into text and parsed
    // the same way.
    i32 saltLen = std::stoi(group["sLen"].is_string() ? group["sLen"].get<std::string>()
                                                       : std::to_string(group["sLen"].get<int>()));
    for (const auto &t : group["tests"]) {
      ++cases;
      Bytes msg = FromHex(t["msg"]), sig = FromHex(t["sig"]);
      Bytes em(256);
      // The public operation reads 256 bytes, so a signature of another length is given an error
      // code without being opened.
      u32 rc = sig.size() == 256 ? QeRsaEnc(256, n.data(), e.data(), u32(e.size()), sig.data(), em.data())
                                 : QE_ERR_INVALID_PARAM;
      // The one-shot PSS check refuses an empty message, so an empty one is hashed over a zero-length span.
      if (rc == QE_OK) {
        u8 dummy = 0;
        rc = QeRsaVerify_PKCS1_PSS(n.data(), 256, HASH_ALG_SHA256, 1, saltLen, msg.empty() ? &dummy : msg.data(),
                                   msg.empty() ? 1 : u32(msg.size()), em.data());
        if (msg.empty()) rc = rc == QE_OK ? QE_ERR_UNEXPECTED_RESULT : rc;
      }
      if (!msg.empty() && t["result"] == "valid") { EXPECT_EQ(QE_OK, rc) << "case " << t["tcId"]; }
      if (t["result"] == "invalid") { EXPECT_NE(QE_OK, rc) << "case " << t["tcId"]; }
    }
  }
  EXPECT_EQ(doc["numberOfTests"].get<int>(), cases);
}

TEST(Rsa, PssInteroperatesWithOpenSsl) {
  const BlkRsaKeyTag &k = Key1024();
  EVP_PKEY *evp = ToEvp(k, 128);
  Bytes msg = RandomBytes(77, 5);
  // Pairs a salt-length code of the tested library with the OpenSSL value that means the same: -1
  // is the digest length, -2 the longest salt that fits, and 20 a literal byte count.
  struct Case {
    i32 ours;
    int theirs;
  };
  for (auto c : {Case{-1, RSA_PSS_SALTLEN_DIGEST}, Case{-2, RSA_PSS_SALTLEN_MAX}, Case{20, 20}}) {
    Bytes em(128), sig(128), em2(128);
    ASSERT_EQ(QE_OK, QeRsaPadding_PKCS1_PSS(k.n, 128, HASH_ALG_SHA256, 1, c.ours, msg.data(), 77, em.data()));
    ASSERT_EQ(QE_OK, tinyRsaPrivateEncrypt3(128, &k, em.data(), sig.data()));
    // PSS salts are random, so signatures cannot be compared directly; each side verifies the
    // other's instead.
    EXPECT_TRUE(EvpVerify(evp, "SHA256", msg, sig, RSA_PKCS1_PSS_PADDING, c.theirs)) << c.ours;
    Bytes theirs = EvpSign(evp, "SHA256", msg, RSA_PKCS1_PSS_PADDING, c.theirs);
    ASSERT_EQ(QE_OK, QeRsaEnc(128, k.n, k.e, k.eLen, theirs.data(), em2.data()));
    EXPECT_EQ(QE_OK, QeRsaVerify_PKCS1_PSS(k.n, 128, HASH_ALG_SHA256, 1, c.ours, msg.data(), 77, em2.data()));
  }
  Bytes em(128), sig(128);
  ASSERT_EQ(QE_OK, QeRsaPadding_PKCS1_PSS(k.n, 128, HASH_ALG_SHA256, 1, 20, msg.data(), 77, em.data()));
  // The block holds a 20-byte salt, while -2 asks for the maximum, 128 - 32 - 2 = 94 bytes. The
  // mismatch must be refused, so -2 does not mean that the length is detected.
  EXPECT_EQ(QE_ERR_VERIFY, QeRsaVerify_PKCS1_PSS(k.n, 128, HASH_ALG_SHA256, 1, -2, msg.data(), 77, em.data()));
  // A SHA-512 digest with a salt of equal length needs 64 + 64 + 2 = 130 bytes, two more than the
  // block has.
  EXPECT_EQ(QE_ERR_INVALID_PARAM,
            QeRsaPadding_PKCS1_PSS(k.n, 128, HASH_ALG_SHA512, 1, -1, msg.data(), 77, em.data()));
  EXPECT_EQ(QE_ERR_INVALID_PARAM,
            QeRsaVerify_PKCS1_PSS(k.n, 128, HASH_ALG_SHA512, 1, -1, msg.data(), 77, em.data()));
  EVP_PKEY_free(evp);
}

TEST(Rsa, KeysFromPrimes) {
  const BlkRsaKeyTag &k = Key1024();
  BlkAsymKeyTag rec;
  // Rebuilds the record from the exponent and the primes alone; n and d must come out as in the
  // generated key.
  ASSERT_EQ(QE_OK, QeRsaPQGetKey(65537, k.p, k.q, 128, &rec));
  EXPECT_EQ(ASYM_ALG_RSA, rec.type);
  EXPECT_EQ(128u, rec.length);
  EXPECT_EQ(0, std::memcmp(rec.body.rsa.n, k.n, 128));
  EXPECT_EQ(0, std::memcmp(rec.body.rsa.d, k.d, 128));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeRsaPQGetKey(65537, k.p, k.q, 96, &rec));
  // A 511-bit p for a 1024-bit key is refused.
  Bytes p(k.p, k.p + 64);
  p[0] &= 0x7F;
  BIGNUM *pb = BN_bin2bn(p.data(), 64, nullptr), *qb = BN_bin2bn(k.q, 64, nullptr), *e = BN_new();
  BN_set_word(e, 65537);
  // The refusal is a null result, and the test still owns the three numbers it passed in.
  EXPECT_EQ(nullptr, qecrypto::RSA_PQGetKey(pb, qb, e, 1024));
  BN_free(pb);
  BN_free(qb);
  BN_free(e);
  // These five bytes are 2^32 + 1, which does not fit in 32 bits. The public operation rejects
  // them, and the conversion signals the same with 0.
  const u8 e5[5] = {1, 0, 0, 0, 1};
  Bytes out(128);
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeRsaEnc(128, k.n, e5, 5, k.n, out.data()));
  EXPECT_EQ(0u, tinyRsaConvertE(e5, 5));
  EXPECT_EQ(65537u, tinyRsaConvertE(k.e, 4));
}

TEST(Rsa, MaskGeneration) {
  // MGF1-SHA1 of "foo" (RFC 8017 examples in common use).
  Bytes mask(50);
  ASSERT_EQ(QE_OK, qecrypto::PKCS1_MGF1(HASH_ALG_SHA1, reinterpret_cast<const u8 *>("foo"), 3, mask.data(), 3));
  EXPECT_EQ("1ac907", ToHex(mask.data(), 3));
  // 50 bytes need three SHA-1 outputs (20 + 20 + 10), so this also covers the counter and the
  // cut-off last block.
  ASSERT_EQ(QE_OK, qecrypto::PKCS1_MGF1(HASH_ALG_SHA1, reinterpret_cast<const u8 *>("bar"), 3, mask.data(), 50));
  EXPECT_EQ("bc0c655e016bc2931d85a2e675181adcef7f581f76df2739da74faac41627be2f7f415c89e983fd0ce80ced9878641cb4876",
            ToHex(mask));
}
