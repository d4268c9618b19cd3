/*
 * Runs both sides of the SM2 key agreement in one process and checks that they reach the same key.
 * The sponsor's init yields a temporary public key and a state; the responder answers with its own
 * temporary key and the shared key; the sponsor then derives its copy from the state, and the
 * final call releases that state. Other tests cover wiped private scalars, a damaged state and a
 * point off the curve. The last test fixes both nonces and recomputes the key with plain OpenSSL
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/ec_test_util.h"

using namespace cryptotest;

namespace {

// Gives each test two fresh long-term SM2 key pairs, keyA for the sponsor and keyB for the
// responder.
class Sm2Agreement : public CurveSuite {
 protected:
  BlkAsymKeyTag keyA{}, keyB{};
  void SetUp() override {
    for (BlkAsymKeyTag *k : {&keyA, &keyB}) {
      k->type = ASYM_ALG_SM2;
      ASSERT_EQ(QE_OK, QeAsymGenKeyPair(k));
    }
  }
  // Runs both sides and returns the two keys.
  u32 Agree(const char *idA, const char *idB, const char *idASeenByB, u32 keyLen, Bytes &ka, Bytes &kb) {
    BlkAsymKeyTag tempA{}, tempB{};
    BlkSm2AgtStateTag *state = nullptr;
    u32 rc = QeSm2AgtSponsorInit(idA, &keyA, &tempA, &state);
    if (rc != QE_OK) return rc;
    ka.assign(keyLen, 0);
    kb.assign(keyLen, 0);
    // The responder is told idASeenByB and not idA, so a test can make the two sides disagree
    // about who the sponsor is.
    rc = QeSm2AgtResponderGenSKey(idASeenByB, &keyA, &tempA, idB, &keyB, keyLen, &tempB, kb.data());
    if (rc == QE_OK) rc = QeSm2AgtSponsorGenSKey(state, idB, &keyB, &tempB, keyLen, ka.data());
    // Runs even after a failed derivation, so the state is released on that path too.
    QeSm2AgtSponsorFinal(&state);
    return rc;
  }
};

}  // namespace

TEST_F(Sm2Agreement, BothSidesDeriveTheSameKey) {
  // The lengths sit around the 32-byte SM3 output: 33 needs a second block for one byte, and 128
  // needs four full ones.
  for (u32 len : {1u, 16u, 32u, 33u, 128u}) {
    Bytes ka, kb;
    ASSERT_EQ(QE_OK, Agree("alice", "bob", "alice", len, ka, kb));
    EXPECT_EQ(ToHex(ka), ToHex(kb)) << len;
  }
  Bytes ka, kb;
  ASSERT_EQ(QE_OK, Agree(nullptr, nullptr, "", 16, ka, kb));
  EXPECT_EQ(ToHex(ka), ToHex(kb)) << "NULL and empty both select the default identity";
  // Identities feed the key derivation and are not checked against each other, so a disagreement
  // still returns QE_OK and shows up only as different keys.
  ASSERT_EQ(QE_OK, Agree("alice", "bob", "mallory", 16, ka, kb));
  EXPECT_NE(ToHex(ka), ToHex(kb));
}

TEST_F(Sm2Agreement, TemporaryPrivateKeysAreCleared) {
  BlkAsymKeyTag tempA{}, tempB{};
  BlkSm2AgtStateTag *state = nullptr;
  ASSERT_EQ(QE_OK, QeSm2AgtSponsorInit("a", &keyA, &tempA, &state));
  // The record handed back must hold just the public half; the sponsor's scalar has to travel in
  // the state, since the later derivation receives nothing else from this side.
  EXPECT_EQ(Bytes(32, 0), Bytes(tempA.body.sm2.d, tempA.body.sm2.d + 32));
  EXPECT_NE(Bytes(32, 0), Bytes(tempA.body.sm2.x, tempA.body.sm2.x + 32));
  u8 key[16];
  ASSERT_EQ(QE_OK, QeSm2AgtResponderGenSKey("a", &keyA, &tempA, "b", &keyB, 16, &tempB, key));
  EXPECT_EQ(Bytes(32, 0), Bytes(tempB.body.sm2.d, tempB.body.sm2.d + 32));
  EXPECT_EQ(QE_OK, QeSm2AgtSponsorFinal(&state));
  EXPECT_EQ(nullptr, state);
  // The first call set the pointer to null, and finishing again on null must also succeed.
  EXPECT_EQ(QE_OK, QeSm2AgtSponsorFinal(&state));
}

TEST_F(Sm2Agreement, BrokenStateAndBadPointsAreRefused) {
  BlkAsymKeyTag tempA{}, tempB{};
  BlkSm2AgtStateTag *state = nullptr;
  ASSERT_EQ(QE_OK, QeSm2AgtSponsorInit("a", &keyA, &tempA, &state));
  u8 key[16];
  ASSERT_EQ(QE_OK, QeSm2AgtResponderGenSKey("a", &keyA, &tempA, "b", &keyB, 16, &tempB, key));
  BlkAsymKeyTag offCurve = tempB;
  // For a given x only y and p - y lie on the curve, so changing the lowest bit of y moves the
  // point off it.
  offCurve.body.sm2.y[31] ^= 1;
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeSm2AgtSponsorGenSKey(state, "b", &keyB, &offCurve, 16, key));
  // The tail mark is the last four bytes of the 72-byte state.
  reinterpret_cast<u8 *>(state)[71] ^= 0xFF;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSm2AgtSponsorGenSKey(state, "b", &keyB, &tempB, 16, key));
  // A second XOR with the same value restores the mark.
  reinterpret_cast<u8 *>(state)[71] ^= 0xFF;
  // Success here shows that the two refused calls neither consumed nor altered the state.
  EXPECT_EQ(QE_OK, QeSm2AgtSponsorGenSKey(state, "b", &keyB, &tempB, 16, key));
  QeSm2AgtSponsorFinal(&state);
  BlkAsymKeyTag rsa{};
  rsa.type = ASYM_ALG_RSA;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSm2AgtSponsorInit("a", &rsa, &tempA, &state));
}

namespace {

// An independent computation of the sponsor's key with OpenSSL's arithmetic and EVP's SM3, from known
// temporary scalars: t_A = d_A + x1' r_A, U = t_A (P_B + x2' R_B), K = KDF(x_U || y_U || Z_A || Z_B).
Bytes Sm3(const Bytes &in) { return EvpDigest("SM3", in); }

// Hashes the identity's length in bits as two big-endian bytes, the identity, the curve's a, b and
// generator, then the public key. For "alice" the length is 5 * 8 = 40, written 00 28, and the
// input has 2 + 5 + 6 * 32 = 199 bytes.
Bytes ReferenceZa(const EC_GROUP *g, const std::string &id, const BlkAsymKeyTag &k) {
  BIGNUM *a = BN_new(), *b = BN_new(), *p = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
  Bytes z(2 + id.size());
  z[0] = u8((id.size() * 8) >> 8);
  z[1] = u8(id.size() * 8);
  std::copy(id.begin(), id.end(), z.begin() + 2);
  for (BIGNUM *v : {a, b, gx, gy}) {
    Bytes buf(32);
    // Padding to 32 bytes keeps leading zeros; without them a small value would shift everything
    // after it and change the hash.
    BN_bn2binpad(v, buf.data(), 32);
    z.insert(z.end(), buf.begin(), buf.end());
    BN_free(v);
  }
  BN_free(p);
  z.insert(z.end(), k.body.sm2.x, k.body.sm2.x + 32);
  z.insert(z.end(), k.body.sm2.y, k.body.sm2.y + 32);
  return Sm3(z);
}

// Computes 2^127 + (x mod 2^127): the low 16 bytes of x with their top bit forced to one. The
// caller frees the result.
BIGNUM *XBar(const u8 *x) {
  BIGNUM *v = BN_bin2bn(x + 16, 16, nullptr);
  BN_set_bit(v, 127);
  return v;
}

// Builds a point from two 32-byte coordinates; the caller must free it.
EC_POINT *PointOf(const EC_GROUP *g, const u8 *x, const u8 *y) {
  BIGNUM *bx = BN_bin2bn(x, 32, nullptr), *by = BN_bin2bn(y, 32, nullptr);
  EC_POINT *pt = EC_POINT_new(g);
  EC_POINT_set_affine_coordinates(g, pt, bx, by, nullptr);
  BN_free(bx);
  BN_free(by);
  return pt;
}

}  // namespace

TEST_F(Sm2Agreement, KeyMatchesAnIndependentComputation) {
  Bytes rA = RandomBytes(32, 21), rB = RandomBytes(32, 22);
  // Clearing the top bit keeps each scalar below the group order, so it can be used as it stands.
  rA[0] &= 0x7F;
  rB[0] &= 0x7F;
  // The queue order matters: the sponsor's init draws first and takes rA, then the responder takes
  // rB.
  gNonces = {rA, rB};
  UseQueuedNonces();
  BlkAsymKeyTag tempA{}, tempB{};
  BlkSm2AgtStateTag *state = nullptr;
  ASSERT_EQ(QE_OK, QeSm2AgtSponsorInit("alice", &keyA, &tempA, &state));
  Bytes kb(48), ka(48);
  ASSERT_EQ(QE_OK, QeSm2AgtResponderGenSKey("alice", &keyA, &tempA, "bob", &keyB, 48, &tempB, kb.data()));
  ASSERT_EQ(QE_OK, QeSm2AgtSponsorGenSKey(state, "bob", &keyB, &tempB, 48, ka.data()));
  QeSm2AgtSponsorFinal(&state);
  RestoreNonceSource();

  // Borrowed from the library's table, so it is not freed with the other objects below.
  const EC_GROUP *g = qecrypto::EccTableGroup(ASYM_ALG_SM2);
  BN_CTX *ctx = BN_CTX_new();
  const BIGNUM *n = EC_GROUP_get0_order(g);
  BIGNUM *dA = BN_bin2bn(keyA.body.sm2.d, 32, nullptr), *ra = BN_bin2bn(rA.data(), 32, nullptr);
  BIGNUM *x1 = XBar(tempA.body.sm2.x), *x2 = XBar(tempB.body.sm2.x), *t = BN_new();
  BN_mod_mul(t, x1, ra, n, ctx);
  BN_mod_add(t, t, dA, n, ctx);
  EC_POINT *pB = PointOf(g, keyB.body.sm2.x, keyB.body.sm2.y), *rBp = PointOf(g, tempB.body.sm2.x, tempB.body.sm2.y);
  EC_POINT *sum = EC_POINT_new(g), *u = EC_POINT_new(g);
  // The curve's cofactor is 1, so the formula needs no extra multiplication by it.
  EC_POINT_mul(g, sum, nullptr, rBp, x2, ctx);
  EC_POINT_add(g, sum, sum, pB, ctx);
  EC_POINT_mul(g, u, nullptr, sum, t, ctx);
  BIGNUM *ux = BN_new(), *uy = BN_new();
  EC_POINT_get_affine_coordinates(g, u, ux, uy, ctx);
  Bytes z(64);
  BN_bn2binpad(ux, z.data(), 32);
  BN_bn2binpad(uy, z.data() + 32, 32);
  // The sponsor's hash comes first whichever side computes the key; swapping them would give
  // another key.
  Bytes za = ReferenceZa(g, "alice", keyA), zb = ReferenceZa(g, "bob", keyB);
  z.insert(z.end(), za.begin(), za.end());
  z.insert(z.end(), zb.begin(), zb.end());
  Bytes expected;
  // The counter starts at 1 and is appended as four big-endian bytes. 48 bytes take two SM3
  // blocks, and the 64 bytes produced are cut to 48 afterwards.
  for (u32 ct = 1; expected.size() < 48; ++ct) {
    Bytes in = z;
    in.insert(in.end(), {u8(ct >> 24), u8(ct >> 16), u8(ct >> 8), u8(ct)});
    Bytes block = Sm3(in);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.resize(48);
  EXPECT_EQ(ToHex(expected), ToHex(ka));
  EXPECT_EQ(ToHex(expected), ToHex(kb));
  for (BIGNUM *b : {dA, ra, x1, x2, t, ux, uy}) BN_free(b);
  for (EC_POINT *p : {pB, rBp, sum, u}) EC_POINT_free(p);
  BN_CTX_free(ctx);
}
