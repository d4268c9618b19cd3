// SM2 key agreement (GM/T 0003 part 3) without the optional confirmation hashes.
#include <cstdlib>
#include <cstring>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

using namespace qecrypto;

// Lets two parties derive the same key from their long-term and temporary SM2 key pairs. The
// sponsor calls init, sends its temporary public key, derives the key once the responder's
// temporary public key arrives, and then calls final; the responder does its whole part in one
// call. This state carries the sponsor's identity hash and secret scalar between those calls, and
// its two marks show that init completed. Both sides combine their own scalar with the other's
// public points and feed the result to the same derivation.
struct BlkSm2AgtStateTag {
  char head[4];  // "XTGA"
  u8 za[32];
  u8 t[32];      // t_A, a secret
  char tail[4];  // "AGTT"
};
// 4 + 32 + 32 + 4 bytes; the check rules out padding between the fields.
static_assert(sizeof(BlkSm2AgtStateTag) == 72);

namespace {

bool IsSm2(const BlkAsymKeyTag *k) { return k != nullptr && k->type == ASYM_ALG_SM2; }

u32 PublicPoint(const BlkAsymKeyTag *k, u8 point[64]) {
  tinyEccPointMerge(point, 32, k->body.sm2.x, k->body.sm2.y);
  return QE_OK;
}

u32 Za(const char *id, const BlkAsymKeyTag *k, u8 za[32]) {
  u8 point[64];
  PublicPoint(k, point);
  return tinySM2CalcZa(id, point, za);
}

// A temporary record of type 0 receives a fresh key pair.
u32 EnsureTemporary(BlkAsymKeyTag *temp) {
  // A record that already holds an SM2 pair is used as it is, including its private part; other
  // types are refused.
  if (temp->type != 0) return temp->type == ASYM_ALG_SM2 ? QE_OK : QE_ERR_INVALID_PARAM;
  std::memset(temp, 0, sizeof(*temp));
  temp->type = ASYM_ALG_SM2;
  temp->length = 32;
  return QeAsymGenKeyPair(temp);
}

// x-bar = 2^127 + (x mod 2^127): the last 16 bytes of x with the top bit set.
void XBar(const u8 *x, u8 out[32]) {
  // Numbers are big-endian, so the upper half is cleared and byte 16 carries bit 127: a byte 0x3C
  // there becomes 0xBC.
  std::memset(out, 0, 16);
  std::memcpy(out + 16, x + 16, 16);
  out[16] |= 0x80;
}

// U (or V) = t * (P + x-bar * R), written as x || y.
u32 SharedPoint(const u8 *t, const BlkAsymKeyTag *pub, const BlkAsymKeyTag *temp, u8 out[64]) {
  tinyEcc_st *c = tinyEccInit(ASYM_ALG_SM2);
  if (c == nullptr) return QE_ERR_INVALID_PARAM;
  u8 p[64], r[64], xbar[32], xr[64], sum[64];
  PublicPoint(pub, p);
  PublicPoint(temp, r);
  XBar(temp->body.sm2.x, xbar);
  // P + x-bar * R is the other side's scalar times G, because that scalar is d + x-bar * r.
  // Multiplying by the own t gives t_A * t_B * G on both sides.
  u32 rc = tinyEccPointMul(c, xbar, r, xr);
  if (rc == QE_OK) rc = tinyEccPointAdd(c, p, xr, sum);
  if (rc == QE_OK) rc = tinyEccPointMul(c, t, sum, out);
  tinyEccFree(&c);
  return rc == QE_OK ? QE_OK : QE_ERR_INVALID_DATA;
}

// key = KDF(x || y || Z_A || Z_B, keyLen).
u32 DeriveKey(const u8 shared[64], const u8 *zaA, const u8 *zaB, u32 keyLen, u8 *key) {
  // The sponsor's hash comes first whichever side is calling; swapping the two would give the
  // parties different keys.
  u8 z[128];
  std::memcpy(z, shared, 64);
  std::memcpy(z + 64, zaA, 32);
  std::memcpy(z + 96, zaB, 32);
  u32 rc = tinySM3_KDF(z, sizeof(z), nullptr, keyLen, key);
  Wipe(z, sizeof(z));
  return rc;
}

}  // namespace

// Computes t = d + x-bar * r mod n from the long-term private key d and the temporary pair (x, r),
// each 32 bytes. The result is padded to 32 bytes.
QE_API u32 tinySM2AgtCalcT(const u8 *d, const u8 *x, const u8 *r, u8 *t) {
  if (d == nullptr || x == nullptr || r == nullptr || t == nullptr) return QE_ERR_INVALID_PARAM;
  const EC_GROUP *group = EccTableGroup(ASYM_ALG_SM2);
  BnCtx ctx(BN_CTX_secure_new());
  u8 xbar[32];
  XBar(x, xbar);
  Bn bd = SecretBn(), bx = NewBn(), br = SecretBn(), bt = SecretBn();
  if (group == nullptr || !ctx || !bd || !bx || !br || !bt) return QE_ERR_INVALID_PARAM;
  const BIGNUM *n = EC_GROUP_get0_order(group);
  bool ok = BN_bin2bn(d, 32, bd.get()) && BN_bin2bn(xbar, 32, bx.get()) && BN_bin2bn(r, 32, br.get()) &&
            BN_mod_mul(bt.get(), bx.get(), br.get(), n, ctx.get()) == 1 &&
            BN_mod_add(bt.get(), bt.get(), bd.get(), n, ctx.get()) == 1 && BnToFixed(bt.get(), t, 32);
  return ok ? QE_OK : QE_ERR_INVALID_DATA;
}

// On success the caller owns the state and gives it back through QeSm2AgtSponsorFinal; on failure
// after the argument check, out holds null. The private part of tempA is used up either way, so a
// record must get a fresh pair before another run.
QE_API u32 QeSm2AgtSponsorInit(const char *idA, const BlkAsymKeyTag *keyA, BlkAsymKeyTag *tempA,
                               BlkSm2AgtStateTag **out) {
  if (!IsSm2(keyA) || out == nullptr || tempA == nullptr) return QE_ERR_INVALID_PARAM;
  *out = nullptr;
  auto *state = static_cast<BlkSm2AgtStateTag *>(std::calloc(1, sizeof(BlkSm2AgtStateTag)));
  if (state == nullptr) return QE_ERR_NO_MEMORY;
  u32 rc = Za(idA, keyA, state->za);
  if (rc == QE_OK) rc = EnsureTemporary(tempA);
  if (rc == QE_OK) rc = tinySM2AgtCalcT(keyA->body.sm2.d, tempA->body.sm2.x, tempA->body.sm2.d, state->t);
  // The temporary private key has done its work; only R_A = (X, Y) leaves.
  Wipe(tempA->body.sm2.d, sizeof(tempA->body.sm2.d));
  if (rc != QE_OK) {
    QeSm2AgtSponsorFinal(&state);
    return rc;
  }
  // The marks go in last, so only a state whose scalar has been computed passes the check in
  // QeSm2AgtSponsorGenSKey.
  std::memcpy(state->head, "XTGA", 4);
  std::memcpy(state->tail, "AGTT", 4);
  *out = state;
  return QE_OK;
}

// keyB must hold the private key, while pubA and tempPubA need just their public points. If tempB
// has type 0 it is filled with a new pair, whose public part goes to the sponsor.
QE_API u32 QeSm2AgtResponderGenSKey(const char *idA, const BlkAsymKeyTag *pubA, const BlkAsymKeyTag *tempPubA,
                                    const char *idB, const BlkAsymKeyTag *keyB, u32 keyLen, BlkAsymKeyTag *tempB,
                                    u8 *key) {
  if (!IsSm2(pubA) || !IsSm2(tempPubA) || !IsSm2(keyB) || tempB == nullptr || key == nullptr ||
      EccTableGroup(ASYM_ALG_SM2) == nullptr)
    return QE_ERR_INVALID_PARAM;
  u8 zaA[32], zaB[32], t[32], v[64];
  u32 rc = Za(idA, pubA, zaA);
  if (rc == QE_OK) rc = Za(idB, keyB, zaB);
  if (rc == QE_OK) rc = EnsureTemporary(tempB);
  if (rc == QE_OK) rc = tinySM2AgtCalcT(keyB->body.sm2.d, tempB->body.sm2.x, tempB->body.sm2.d, t);
  if (rc == QE_OK) rc = SharedPoint(t, pubA, tempPubA, v);
  if (rc == QE_OK) rc = DeriveKey(v, zaA, zaB, keyLen, key);
  // Without confirmation the responder's temporary private key has no further use.
  Wipe(tempB->body.sm2.d, sizeof(tempB->body.sm2.d));
  Wipe(t, sizeof(t));
  Wipe(v, sizeof(v));
  return rc;
}

// The state is read but not consumed, so its secret scalar stays in memory until the final call.
QE_API u32 QeSm2AgtSponsorGenSKey(BlkSm2AgtStateTag *state, const char *idB, const BlkAsymKeyTag *pubB,
                                  const BlkAsymKeyTag *tempPubB, u32 keyLen, u8 *key) {
  if (state == nullptr || std::memcmp(state->head, "XTGA", 4) != 0 || std::memcmp(state->tail, "AGTT", 4) != 0 ||
      !IsSm2(pubB) || tempPubB == nullptr || key == nullptr || EccTableGroup(ASYM_ALG_SM2) == nullptr)
    return QE_ERR_INVALID_PARAM;
  u8 zaB[32], u[64];
  u32 rc = Za(idB, pubB, zaB);
  if (rc == QE_OK) rc = SharedPoint(state->t, pubB, tempPubB, u);
  if (rc == QE_OK) rc = DeriveKey(u, state->za, zaB, keyLen, key);
  Wipe(u, sizeof(u));
  return rc;
}

// Takes the address of the caller's pointer so that it can be set to null, which makes a second
// call harmless. The contents are wiped before the memory is freed because t is secret.
QE_API u32 QeSm2AgtSponsorFinal(BlkSm2AgtStateTag **state) {
  if (state == nullptr || *state == nullptr) return QE_OK;
  WipeObject(**state);
  std::free(*state);
  *state = nullptr;
  return QE_OK;
}
