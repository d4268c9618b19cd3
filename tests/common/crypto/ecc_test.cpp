/*
 * Tests the curve functions against OpenSSL in both directions, against published vectors, and by
 * relations that must hold among the library's own results, such as d * G computed two ways.
 * Scalars, coordinates and signature halves use the byte length of the group order, not of the
 * field, which matters on secp224k1 where they differ. The runtime starts once per suite, Ctx ties
 * a curve context to a scope, and the fixture puts the nonce source back after every test.
 * SignDataOf recomputes the digest cut, so the expected value does not come from the code under
 * test.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <deque>
#include <map>

#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_hash.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/ec_test_util.h"

using namespace cryptotest;

namespace {

struct CurveCase {
  u32 alg;
  const char *openssl;
  u32 orderBytes, orderBits, fieldBytes;
};
// On secp224k1 the order has 225 bits and so needs 29 bytes, while a coordinate fits in 28; it is
// the one row where orderBytes and fieldBytes differ.
const CurveCase kCurves[] = {
    {ECC_CURVE_SECP192R1, "prime192v1", 24, 192, 24}, {ECC_CURVE_SECP224R1, "secp224r1", 28, 224, 28},
    {ECC_CURVE_SECP256R1, "prime256v1", 32, 256, 32}, {ECC_CURVE_SECP384R1, "secp384r1", 48, 384, 48},
    {ECC_CURVE_SECP521R1, "secp521r1", 66, 521, 66},  {ECC_CURVE_SECP192K1, "secp192k1", 24, 192, 24},
    {ECC_CURVE_SECP224K1, "secp224k1", 29, 225, 28},  {ECC_CURVE_SECP256K1, "secp256k1", 32, 256, 32},
};

class Ecc : public CurveSuite {
 protected:
  // Runs after a failed assertion too, so leftover nonces cannot reach the next test.
  void TearDown() override { RestoreNonceSource(); }
};

struct Ctx {
  tinyEcc_st *c = nullptr;
  // ASSERT macros return from the function, which a constructor does not allow, so a failed init
  // is only recorded here and the test goes on.
  explicit Ctx(u32 alg) { EXPECT_EQ(QE_OK, QeEccInit(alg, &c)); }
  ~Ctx() { QeEccRelease(&c); }
};

}  // namespace

TEST_F(Ecc, OrderLengthsOfTheTable) {
  for (const auto &c : kCurves) {
    EXPECT_EQ(c.orderBytes, QeEccGetModLen(c.alg)) << c.openssl;
    EXPECT_EQ(c.orderBits, QeEccGetModBitLen(c.alg)) << c.openssl;
  }
  // SM2 is no row of kCurves but has a length too; 262 is an unknown id, for which the length
  // calls return 0 and QeEccInit gives an error code.
  EXPECT_EQ(32u, QeEccGetModLen(ASYM_ALG_SM2));
  EXPECT_EQ(0u, QeEccGetModLen(262));
  EXPECT_EQ(0u, QeEccGetModBitLen(262));
  tinyEcc_st *c = nullptr;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeEccInit(262, &c));
}

// Our signatures verify in OpenSSL and OpenSSL's verify with us, on every curve, for many messages (on
// secp224k1 the sign data must be cut to 225 bits once, never twice).
TEST_F(Ecc, SignaturesInteroperateWithOpenSsl) {
  for (const auto &cc : kCurves) {
    Ctx ctx(cc.alg);
    u32 n = cc.orderBytes;
    Bytes d(n), point(2 * n);
    ASSERT_EQ(QE_OK, QeEccGenKey(ctx.c, d.data(), point.data()));
    Bytes x(point.begin(), point.begin() + n), y(point.begin() + n, point.end());
    EVP_PKEY *evp = EvpEcKey(cc.openssl, d, x, y, cc.fieldBytes);
    ASSERT_NE(nullptr, evp) << cc.openssl;
    int rounds = cc.alg == ECC_CURVE_SECP224K1 ? 64 : 4;
    for (int i = 0; i < rounds; ++i) {
      Bytes msg = RandomBytes(20 + i, cc.alg + i), sig(2 * n);
      ASSERT_EQ(QE_OK, QeEccSignMsg(ctx.c, d.data(), HASH_ALG_SHA256, msg.data(), u32(msg.size()), sig.data()));
      EXPECT_TRUE(EvpVerifyMsg(evp, "SHA256", msg, RawToDer(sig), false)) << cc.openssl << " message " << i;
      EXPECT_EQ(QE_OK, QeEccVerifySignatureMsg(ctx.c, point.data(), HASH_ALG_SHA256, msg.data(), u32(msg.size()),
                                               sig.data()));
      Bytes theirs = DerToRaw(EvpSignMsg(evp, "SHA256", msg, false), n);
      EXPECT_EQ(QE_OK, QeEccVerifySignatureMsg(ctx.c, point.data(), HASH_ALG_SHA256, msg.data(), u32(msg.size()),
                                               theirs.data()))
          << cc.openssl;
      // Byte n / 2 lies in the r half. A low bit flipped there leaves r a well-formed number, so
      // the answer is a failed verification and not a parameter error.
      theirs[n / 2] ^= 0x01;
      EXPECT_EQ(QE_ERR_VERIFY, QeEccVerifySignatureMsg(ctx.c, point.data(), HASH_ALG_SHA256, msg.data(),
                                                       u32(msg.size()), theirs.data()));
    }
    EVP_PKEY_free(evp);
  }
}

namespace {

// bits2int of a digest for an order of orderBits bits, right-aligned in orderBytes (independent of the library).
Bytes SignDataOf(const Bytes &digest, u32 orderBits, u32 orderBytes) {
  BIGNUM *e = BN_bin2bn(digest.data(), int(digest.size()), nullptr);
  // Keeps the leftmost orderBits bits: SHA-256 on a 225-bit order shifts right by 31. A digest no
  // longer than the order is only padded with zeros on the left, as SHA-512 is on secp521r1.
  if (digest.size() * 8 > orderBits) BN_rshift(e, e, int(digest.size() * 8 - orderBits));
  Bytes out(orderBytes);
  BN_bn2binpad(e, out.data(), int(orderBytes));
  BN_free(e);
  return out;
}

}  // namespace

TEST_F(Ecc, WycheproofP1363Verification) {
  const char *files[] = {"ecdsa_secp192r1_sha256_p1363_test.json", "ecdsa_secp224r1_sha224_p1363_test.json",
                         "ecdsa_secp256r1_sha256_p1363_test.json", "ecdsa_secp384r1_sha384_p1363_test.json",
                         "ecdsa_secp521r1_sha512_p1363_test.json", "ecdsa_secp192k1_sha256_p1363_test.json",
                         "ecdsa_secp224k1_sha224_p1363_test.json", "ecdsa_secp256k1_sha256_p1363_test.json"};
  const std::map<std::string, u32> curveIds = {
      {"secp192r1", ECC_CURVE_SECP192R1}, {"secp224r1", ECC_CURVE_SECP224R1}, {"secp256r1", ECC_CURVE_SECP256R1},
      {"secp384r1", ECC_CURVE_SECP384R1}, {"secp521r1", ECC_CURVE_SECP521R1}, {"secp192k1", ECC_CURVE_SECP192K1},
      {"secp224k1", ECC_CURVE_SECP224K1}, {"secp256k1", ECC_CURVE_SECP256K1}};
  const std::map<std::string, const char *> digests = {
      {"SHA-224", "SHA224"}, {"SHA-256", "SHA256"}, {"SHA-384", "SHA384"}, {"SHA-512", "SHA512"}};
  for (const char *file : files) {
    auto doc = ReadWycheproof(file);
    int cases = 0;
    for (const auto &group : doc["testGroups"]) {
      u32 alg = curveIds.at(group["publicKey"]["curve"]);
      Ctx ctx(alg);
      u32 n = tinyEccGetModLen(ctx.c), bits = tinyEccGetModBitLen(ctx.c);
      Bytes uncompressed = FromHex(group["publicKey"]["uncompressed"]);
      size_t field = (uncompressed.size() - 1) / 2;
      Bytes point(2 * n, 0);
      // Right-aligns each coordinate in an n-byte half. With n = 29 and field = 28, x starts at
      // offset 1 and y at 30, and the bytes before them stay zero.
      std::copy(uncompressed.begin() + 1, uncompressed.begin() + 1 + long(field), point.begin() + (n - field));
      std::copy(uncompressed.begin() + 1 + long(field), uncompressed.end(), point.begin() + (2 * n - field));
      const char *md = digests.at(group["sha"]);
      for (const auto &t : group["tests"]) {
        ++cases;
        Bytes msg = FromHex(t["msg"]), sig = FromHex(t["sig"]);
        Bytes data = SignDataOf(EvpDigest(md, msg), bits, n);
        // QeEccVerify is given no signature length, so a vector of another size must not reach it;
        // it is counted as refused without a call.
        u32 rc = sig.size() == 2 * n ? QeEccVerify(ctx.c, point.data(), data.data(), sig.data()) : QE_ERR_INVALID_PARAM;
        // Results other than valid and invalid are counted but set no expectation.
        if (t["result"] == "valid") { EXPECT_EQ(QE_OK, rc) << file << " case " << t["tcId"]; }
        if (t["result"] == "invalid") { EXPECT_NE(QE_OK, rc) << file << " case " << t["tcId"]; }
      }
    }
    // Catches vectors lost by the loops, which would otherwise pass unnoticed.
    EXPECT_EQ(doc["numberOfTests"].get<int>(), cases) << file;
  }
}

// One context verifies against several public keys in turn: each answer follows the key given with it, and an
// encoding off the curve is refused even right after a valid key.
TEST_F(Ecc, VerificationFollowsTheKeyOfEachCall) {
  Ctx ctx(ECC_CURVE_SECP256R1);
  u8 d[2][32], point[2][64], data[32] = {9, 8, 7}, sig[2][64];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QE_OK, QeEccGenKey(ctx.c, d[i], point[i]));
    ASSERT_EQ(QE_OK, QeEccSign(ctx.c, d[i], data, sig[i]));
  }
  u8 offCurve[64];
  std::memcpy(offCurve, point[0], 64);
  offCurve[63] ^= 1;
  struct Step {
    const u8 *point, *sig;
    u32 rc;
  };
  // The order is part of the test: offCurve follows the other key once and point[0] once, and
  // point[0] must work again after a refusal, so an answer or key kept from the previous call
  // would show.
  const Step steps[] = {{point[0], sig[0], QE_OK},          {point[0], sig[1], QE_ERR_VERIFY},
                        {point[1], sig[0], QE_ERR_VERIFY},  {point[1], sig[1], QE_OK},
                        {offCurve, sig[0], QE_ERR_INVALID_PARAM}, {point[0], sig[0], QE_OK},
                        {offCurve, sig[0], QE_ERR_INVALID_PARAM}};
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i)
    EXPECT_EQ(steps[i].rc, QeEccVerify(ctx.c, steps[i].point, data, steps[i].sig)) << "step " << i;
}

TEST_F(Ecc, SignDataIsCutToTheOrderOnce) {
  Bytes msg = RandomBytes(50, 3);
  Bytes digest = EvpDigest("SHA512", msg);
  Bytes out(66);
  // The order has 256 bits, so the first 32 of the 64 digest bytes remain.
  ASSERT_EQ(QE_OK, QeEccGenSignData(ECC_CURVE_SECP256R1, HASH_ALG_SHA512, nullptr, nullptr, msg.data(), 50, out.data()));
  EXPECT_EQ(ToHex(digest.data(), 32), ToHex(out.data(), 32));
  ASSERT_EQ(QE_OK, QeEccGenSignData(ECC_CURVE_SECP521R1, HASH_ALG_SHA512, nullptr, nullptr, msg.data(), 50, out.data()));
  EXPECT_EQ("0000" + ToHex(digest), ToHex(out));
  Bytes sha256 = EvpDigest("SHA256", msg);
  // A cut by 31 bits is not on a byte edge, so the bytes are shifted and not just truncated.
  ASSERT_EQ(QE_OK, QeEccGenSignData(ECC_CURVE_SECP224K1, HASH_ALG_SHA256, nullptr, nullptr, msg.data(), 50, out.data()));
  EXPECT_EQ(ToHex(SignDataOf(sha256, 225, 29)), ToHex(out.data(), 29));
}

// RFC 6979 A.2.5: P-256, SHA-256, message "sample", with the k the RFC gives.
TEST_F(Ecc, KnownAnswerSignatureWithAGivenNonce) {
  Bytes d = FromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  gNonces.push_back(FromHex("a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60"));
  UseQueuedNonces();
  Ctx ctx(ECC_CURVE_SECP256R1);
  Bytes sig(64);
  ASSERT_EQ(QE_OK, QeEccSignMsg(ctx.c, d.data(), HASH_ALG_SHA256, reinterpret_cast<const u8 *>("sample"), 6, sig.data()));
  // r then s, 32 bytes each. This s is above half the order, so a signer that replaced s by n - s
  // would fail here.
  EXPECT_EQ("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8",
            ToHex(sig));
}

TEST_F(Ecc, NoncesOutsideOneToNMinusOneAreRefused) {
  // Zero is the only nonce offered. A signer that draws again finds the queue empty, so it cannot
  // succeed on a later value either.
  gNonces.push_back(Bytes(32, 0));
  UseQueuedNonces();
  Ctx ctx(ECC_CURVE_SECP256R1);
  Bytes d(32, 0x11), data(32, 0x22), sig(64);
  EXPECT_NE(QE_OK, QeEccSign(ctx.c, d.data(), data.data(), sig.data()));
}

TEST_F(Ecc, PointChecks) {
  Ctx ctx(ECC_CURVE_SECP256R1);
  Bytes d(32), point(64);
  ASSERT_EQ(QE_OK, QeEccGenKey(ctx.c, d.data(), point.data()));
  EXPECT_EQ(QE_OK, QeEccPointCheck(ctx.c, point.data(), 64));
  Bytes withPrefix{0x04};
  withPrefix.insert(withPrefix.end(), point.begin(), point.end());
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeEccPointCheck(ctx.c, withPrefix.data(), 65));
  Bytes off = point;
  off[63] ^= 1;
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeEccPointCheck(ctx.c, off.data(), 64));
  // d * G computed two ways: as the public key and as a point multiplication of G.
  Bytes g(64), dg(64), one(32, 0);
  // With the scalar 1 the public key is G itself, which gives the test the generator in the
  // library's encoding.
  one[31] = 1;
  ASSERT_EQ(QE_OK, QeEccGetPubKey(ctx.c, one.data(), g.data()));
  ASSERT_EQ(QE_OK, QeEccPointMul(ctx.c, d.data(), g.data(), dg.data()));
  EXPECT_EQ(ToHex(point), ToHex(dg));
  Bytes twoG(64), gg(64), two(32, 0);
  two[31] = 2;
  // Adding a point to itself needs the doubling formula, since the slope through two equal points
  // would divide by zero.
  ASSERT_EQ(QE_OK, QeEccPointAdd(ctx.c, g.data(), g.data(), gg.data()));
  ASSERT_EQ(QE_OK, QeEccGetPubKey(ctx.c, two.data(), twoG.data()));
  EXPECT_EQ(ToHex(twoG), ToHex(gg));
}

// secp224k1 coordinates are 28 bytes in a 29-byte field: they decode, and a non-zero extra byte is refused.
TEST_F(Ecc, Secp224k1PointsDecode) {
  Ctx ctx(ECC_CURVE_SECP224K1);
  Bytes d(29), point(58), again(58);
  ASSERT_EQ(QE_OK, QeEccGenKey(ctx.c, d.data(), point.data()));
  EXPECT_EQ(0, point[0]);
  EXPECT_EQ(0, point[29]);
  EXPECT_EQ(QE_OK, QeEccPointCheck(ctx.c, point.data(), 58));
  Bytes one(29, 0);
  one[28] = 1;
  ASSERT_EQ(QE_OK, QeEccPointMul(ctx.c, one.data(), point.data(), again.data()));
  EXPECT_EQ(ToHex(point), ToHex(again));
  point[0] = 1;
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeEccPointCheck(ctx.c, point.data(), 58));
}

TEST_F(Ecc, ExplicitCurves) {
  Ctx p256(ECC_CURVE_SECP256R1);
  BlkEccCurveTag record;
  u32 alg = 0;
  ASSERT_EQ(QE_OK, QeEccGetCurveParam(p256.c, &alg, &record));
  EXPECT_EQ(ECC_CURVE_SECP256R1, alg);
  EXPECT_STREQ("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", record.p);
  tinyEcc_st *c = nullptr;
  // The record is refused when it names a table curve, even though the parameters are that curve's
  // own; with alg 0 the same record is accepted.
  record.alg = ECC_CURVE_SECP256R1;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeEccInitWithCurve(&record, &c));
  record.alg = 0;
  ASSERT_EQ(QE_OK, QeEccInitWithCurve(&record, &c));
  BlkEccCurveTag back;
  ASSERT_EQ(QE_OK, QeEccGetCurveParam(c, &alg, &back));
  // The id was cleared in the record, so it was found again from the parameters.
  EXPECT_EQ(ECC_CURVE_SECP256R1, alg);
  EXPECT_STREQ(record.n, back.n);
  EXPECT_STREQ(record.gy, back.gy);
  QeEccRelease(&c);

  // The example curve of the SM2 standard is a valid prime curve that no table row describes.
  BlkEccCurveTag example{};
  example.orderBits = 256;
  example.orderBytes = 32;
  example.fieldType = 1;
  std::strcpy(example.p, "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
  std::strcpy(example.a, "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
  std::strcpy(example.b, "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
  std::strcpy(example.gx, "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
  std::strcpy(example.gy, "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
  std::strcpy(example.n, "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
  example.cofactor = 1;
  std::strcpy(example.comment, "example");
  ASSERT_EQ(QE_OK, QeEccInitWithCurve(&example, &c));
  ASSERT_EQ(QE_OK, QeEccGetCurveParam(c, &alg, &back));
  // No table row matches, so the context reports the explicit id and hands back the caller's
  // comment.
  EXPECT_EQ(ECC_CURVE_EXPLICIT, alg);
  EXPECT_STREQ("example", back.comment);
  QeEccRelease(&c);
  // n starts with the byte 0x85 and so has 256 bits; a claim of 248 contradicts it.
  example.orderBits = 248;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeEccInitWithCurve(&example, &c));
}

TEST_F(Ecc, SignatureSizeAndSm9) {
  // The size is that of raw r || s, 2 * 66 and 2 * 29, not of a DER signature.
  EXPECT_EQ(132, qecrypto::ECDSA_size(qecrypto::EccTableGroup(ECC_CURVE_SECP521R1)));
  EXPECT_EQ(58, qecrypto::ECDSA_size(qecrypto::EccTableGroup(ECC_CURVE_SECP224K1)));
  EXPECT_EQ(0, qecrypto::ECDSA_size(nullptr));
  EXPECT_EQ(QE_ERR_NOT_SUPPORTED, QeSM9Sign());
}
