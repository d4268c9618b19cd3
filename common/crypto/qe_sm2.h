// SM2 (GM/T 0003): Za, signatures as r || s, encryption as C1 || C3 || C2 (C1 = x || y, 32-byte values), the
// SM3 key derivation with a resumable counter, multi-part encryption and the key agreement.
#pragma once

#include <openssl/ec.h>

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/sm3.h"
#include "common/runtime/qe_types.h"

// Caller-held state of a multi-part encryption; all zero before the first part and after the final one.
struct BlkSm2EncStateTag {
  u32 started;
  u8 x2[32];
  u8 y2[32];
  u32 counter;  // last key-derivation counter used
  SM3state_st hash;  // running C3 hash
};
static_assert(sizeof(BlkSm2EncStateTag) == 180);

typedef struct BlkSm2AgtStateTag BlkSm2AgtStateTag;

QE_API u32 QeSm2GetZa(const char *userId, const u8 *x, const u8 *y, u8 *za);
QE_API u32 QeSm2GenKey(u8 *d, u8 *x, u8 *y);
QE_API u32 QeSm2ExportPubKey(const u8 *d, u8 *x, u8 *y);
QE_API u32 QeSm2Sign(const u8 *d, const u8 *digest, u8 *r, u8 *s);
QE_API u32 QeSm2SignMsg(const u8 *d, const u8 *msg, u32 len, u8 *sig, u32 *sigLen);
QE_API u32 QeSm2Verify(const u8 *x, const u8 *y, const u8 *digest, const u8 *r, const u8 *s);
QE_API u32 QeSm2Enc(const u8 *x, const u8 *y, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeSm2EncWithMode(const u8 *x, const u8 *y, const u8 *in, u32 inLen, u8 *out, u32 *outLen, u32 mode);
QE_API u32 QeSm2EncEx(const u8 *x, const u8 *y, u32 final, BlkSm2EncStateTag *state, const u8 *in, u32 inLen, u8 *out,
                      u32 *outLen);
QE_API u32 QeSm2Dec(const u8 *d, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeSm2DecWithMode(const u8 *d, const u8 *in, u32 inLen, u8 *out, u32 *outLen, u32 mode);
QE_API u32 tinySM2CalcZa(const char *userId, const u8 *point, u8 *za);
QE_API u32 tinySM3HashWithZa(const u8 *point, u8 withZa, const u8 *msg, u32 len, u8 *digest);
QE_API u32 tinySM2Encrypt(const u8 *point, const u8 *in, u32 len, u8 *out, u32 *outLen);
QE_API u32 tinySM2Decrypt(const u8 *d, const u8 *in, u32 len, u8 *out, u32 *outLen);
QE_API u32 tinySM3_KDF(const u8 *z, u32 zLen, u32 *counter, u32 outLen, u8 *out);

QE_API u32 QeSm2AgtSponsorInit(const char *idA, const BlkAsymKeyTag *keyA, BlkAsymKeyTag *tempA,
                               BlkSm2AgtStateTag **out);
QE_API u32 QeSm2AgtResponderGenSKey(const char *idA, const BlkAsymKeyTag *pubA, const BlkAsymKeyTag *tempPubA,
                                    const char *idB, const BlkAsymKeyTag *keyB, u32 keyLen, BlkAsymKeyTag *tempB,
                                    u8 *key);
QE_API u32 QeSm2AgtSponsorGenSKey(BlkSm2AgtStateTag *state, const char *idB, const BlkAsymKeyTag *pubB,
                                  const BlkAsymKeyTag *tempPubB, u32 keyLen, u8 *key);
QE_API u32 QeSm2AgtSponsorFinal(BlkSm2AgtStateTag **state);
QE_API u32 tinySM2AgtCalcT(const u8 *d, const u8 *x, const u8 *r, u8 *t);

namespace qecrypto {

constexpr char kSm2DefaultId[] = "1234567812345678";
constexpr size_t kSm2MaxIdLen = 8190;

// The primitives take the group, so that the worked examples on the standard's example curve can run too.
bool Sm2Za(const EC_GROUP *group, const u8 *id, size_t idLen, const EC_POINT *pub, u8 za[32], BN_CTX *ctx);
bool Sm2Sign(const EC_GROUP *group, const BIGNUM *d, const BIGNUM *e, BIGNUM *r, BIGNUM *s, BN_CTX *ctx);
int Sm2Verify(const EC_GROUP *group, const EC_POINT *pub, const BIGNUM *e, const BIGNUM *r, const BIGNUM *s,
              BN_CTX *ctx);
// t = KDF(z, outLen) with the counter continuing from *counter (from 1 without one); false above 2^30 bytes.
bool Sm2Kdf(const u8 *z, size_t zLen, u32 *counter, size_t outLen, u8 *out);
// C1 || C3 || C2 of len + 96 bytes (32-byte field curves only); QE_OK or a runtime code.
u32 Sm2Encrypt(const EC_GROUP *group, const EC_POINT *pub, const u8 *msg, size_t len, u8 *out, BN_CTX *ctx);
u32 Sm2Decrypt(const EC_GROUP *group, const BIGNUM *d, const u8 *in, size_t len, u8 *out, BN_CTX *ctx);
// (x2, y2) = k * P and C1 = k * G for a fresh k; the shared first step of both encryption forms.
u32 Sm2EncryptPoints(const EC_GROUP *group, const EC_POINT *pub, u8 c1[64], u8 x2y2[64], BN_CTX *ctx);

}  // namespace qecrypto
