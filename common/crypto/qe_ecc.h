// Elliptic curves: the nine table groups made at runtime start, per-operation contexts, fixed-width scalar and
// point encodings (X || Y, each as long as the group order), sign data, ECDSA and SM2 signatures as raw r || s,
// point arithmetic and explicit prime curves.
#pragma once

#include <openssl/ec.h>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

struct BlkEccCurveTag {
  u32 alg;  // 0 on input
  u16 orderBits;
  u16 orderBytes;
  u16 fieldType;  // 1 = prime field
  char p[257];
  char a[257];
  char b[257];
  char gx[257];
  char gy[257];
  char n[513];
  u8 cofactor;
  char comment[65];
};

typedef struct tinyEcc_st tinyEcc_st;

QE_API u32 tinyEccAllocGroups(void);
QE_API void tinyEccFreeGroups(void);
QE_API tinyEcc_st *tinyEccInit(u32 alg);
QE_API tinyEcc_st *tinyEccInitWithCurve(const BlkEccCurveTag *curve);
QE_API void tinyEccFree(tinyEcc_st **ctx);
QE_API u32 tinyEccGetModLen(const tinyEcc_st *ctx);
QE_API u32 tinyEccGetModBitLen(const tinyEcc_st *ctx);
QE_API u32 tinyEccGenKey(tinyEcc_st *ctx, u8 *d, u8 *point);
QE_API u32 tinyEccSetKey(tinyEcc_st *ctx, const u8 *d, u8 computePublic);
QE_API u32 tinyEccCalcPubKey(tinyEcc_st *ctx, const u8 *d, u8 *point);
QE_API u32 tinyEccGenSignData(tinyEcc_st *ctx, const u8 *point, u8 withZa, u32 hashAlg, const u8 *msg, u32 len,
                              u8 *out);
QE_API u32 tinyEccSign(tinyEcc_st *ctx, const u8 *signData, u8 *sig);
QE_API u32 tinyEccSignEx(u32 alg, const u8 *d, const u8 *signData, u8 *sig);
QE_API u32 tinyEccSignMsg(tinyEcc_st *ctx, u32 hashAlg, const u8 *msg, u32 len, u8 *sig);
QE_API u32 tinyEccVerify(tinyEcc_st *ctx, const u8 *signData, const u8 *sig);
QE_API u32 tinyEccVerifyEx(tinyEcc_st *ctx, const u8 *point, const u8 *signData, const u8 *sig);
QE_API u32 tinyEccPointCheck(tinyEcc_st *ctx, const u8 *point, u32 len);
QE_API u32 tinyEccPointMul(tinyEcc_st *ctx, const u8 *scalar, const u8 *point, u8 *out);
QE_API u32 tinyEccPointAdd(tinyEcc_st *ctx, const u8 *p1, const u8 *p2, u8 *out);
QE_API u32 tinyEccGetCurve(tinyEcc_st *ctx, u32 *alg, BlkEccCurveTag *out);
QE_API void tinyEccPointSplit(const u8 *point, u32 n, u8 *x, u8 *y);
QE_API void tinyEccPointMerge(u8 *point, u32 n, const u8 *x, const u8 *y);
QE_API EC_KEY *tinySM2_New_Key(void);

QE_API u32 QeEccInit(u32 alg, tinyEcc_st **ctx);
QE_API u32 QeEccInitWithCurve(const BlkEccCurveTag *curve, tinyEcc_st **ctx);
QE_API u32 QeEccGetCurveParam(tinyEcc_st *ctx, u32 *alg, BlkEccCurveTag *out);
QE_API u32 QeEccRelease(tinyEcc_st **ctx);
QE_API u32 QeEccGetModLen(u32 alg);
QE_API u32 QeEccGetModBitLen(u32 alg);
QE_API u32 QeEccGenKey(tinyEcc_st *ctx, u8 *d, u8 *point);
QE_API u32 QeEccGetPubKey(tinyEcc_st *ctx, const u8 *d, u8 *point);
QE_API u32 QeEccSign(tinyEcc_st *ctx, const u8 *d, const u8 *signData, u8 *sig);
QE_API u32 QeEccVerify(tinyEcc_st *ctx, const u8 *point, const u8 *signData, const u8 *sig);
QE_API u32 QeEccSignMsg(tinyEcc_st *ctx, const u8 *d, u32 hashAlg, const u8 *msg, u32 len, u8 *sig);
QE_API u32 QeEccVerifySignatureMsg(tinyEcc_st *ctx, const u8 *point, u32 hashAlg, const u8 *msg, u32 len,
                                   const u8 *sig);
QE_API u32 QeEccGenSignData(u32 alg, u32 hashAlg, const u8 *x, const u8 *y, const u8 *msg, u32 len, u8 *out);
QE_API u32 QeEccPointMul(tinyEcc_st *ctx, const u8 *scalar, const u8 *point, u8 *out);
QE_API u32 QeEccPointAdd(tinyEcc_st *ctx, const u8 *p1, const u8 *p2, u8 *out);
QE_API u32 QeEccPointCheck(tinyEcc_st *ctx, const u8 *point, u32 len);

// SM9 is not supported: each of these answers QE_ERR_NOT_SUPPORTED whatever it is given.
QE_API u32 QeSm9Init(...);
QE_API u32 QeSm9Release(...);
QE_API u32 QeSM9GenMasterSignKey(...);
QE_API u32 QeSM9GenUserSignKey(...);
QE_API u32 QeSM9GenMasterEncKey(...);
QE_API u32 QeSM9GenUserEncKey(...);
QE_API u32 QeSM9Sign(...);
QE_API u32 QeSM9Verify(...);
QE_API u32 QeSM9VerifyPre(...);
QE_API u32 QeSM9Verify2(...);
QE_API u32 QeSM9Enc(...);
QE_API u32 QeSM9Dec(...);
QE_API u32 QeSM9KeyEncap(...);
QE_API u32 QeSM9KeyDecap(...);
QE_API u32 QeSM9KeyExA1(...);
QE_API u32 QeSM9KeyExB1(...);
QE_API u32 QeSM9KeyExA2(...);
QE_API u32 QeSM9KeyExB2(...);

namespace qecrypto {

// The table group of an algorithm id (NULL when the runtime has not made it).
const EC_GROUP *EccTableGroup(u32 alg);
// Order length in bytes of a curve id from the static table (0 for an unknown id).
u32 EccOrderBytes(u32 alg);

// Signature size of a key on this group: 2 x order bytes (0 without a group).
int ECDSA_size(const EC_GROUP *group);

// A secret scalar in [1, n - 1] by rejection sampling from the library's generator.
bool DrawScalar(const BIGNUM *order, BIGNUM *k);
// Test seam: nonces and generated private keys come from this source instead (NULL restores the generator).
using ScalarSource = bool (*)(const BIGNUM *order, BIGNUM *k);
void SetScalarSourceForTesting(ScalarSource source);

// Raw ECDSA over an integer e that is already cut to the order's bit length (so it is never cut twice).
bool EcdsaSign(const EC_GROUP *group, const BIGNUM *d, const BIGNUM *e, BIGNUM *r, BIGNUM *s, BN_CTX *ctx);
int EcdsaVerify(const EC_GROUP *group, const EC_POINT *q, const BIGNUM *e, const BIGNUM *r, const BIGNUM *s,
                BN_CTX *ctx);

// Point X || Y with order-length coordinates; leading bytes beyond the field length must be zero.
EC_POINT *DecodePoint(const EC_GROUP *group, const u8 *in, size_t coordLen, BN_CTX *ctx);
bool EncodePoint(const EC_GROUP *group, const EC_POINT *p, u8 *out, size_t coordLen, BN_CTX *ctx);

}  // namespace qecrypto
