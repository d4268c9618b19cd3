// Checked exported wrappers over the curve contexts, and the SM9 entry points, which are not supported.
#include <cstring>

#include "common/crypto/qe_ecc.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace {
// Holds a context for the length of one call. c is null when tinyEccInit fails; the destructor
// copes with that, since tinyEccFree ignores a null context.
struct Context {
  tinyEcc_st *c;
  explicit Context(u32 alg) : c(tinyEccInit(alg)) {}
  ~Context() { tinyEccFree(&c); }
};
}  // namespace

QE_API u32 QeEccInit(u32 alg, tinyEcc_st **ctx) {
  if (ctx == nullptr) return QE_ERR_INVALID_PARAM;
  *ctx = tinyEccInit(alg);
  return *ctx == nullptr ? QE_ERR_INVALID_PARAM : QE_OK;
}

QE_API u32 QeEccInitWithCurve(const BlkEccCurveTag *curve, tinyEcc_st **ctx) {
  // The byte length must be the bit length rounded up, so 521 bits need 66 bytes. A refused record
  // leaves *ctx untouched.
  if (curve == nullptr || ctx == nullptr || curve->orderBytes > 256 ||
      (curve->orderBits + 7u) / 8u != curve->orderBytes || curve->alg != 0)
    return QE_ERR_INVALID_PARAM;
  *ctx = tinyEccInitWithCurve(curve);
  return *ctx == nullptr ? QE_ERR_INVALID_PARAM : QE_OK;
}

QE_API u32 QeEccGetCurveParam(tinyEcc_st *ctx, u32 *alg, BlkEccCurveTag *out) {
  // tinyEccGetCurve insists on both outputs and may fail with the record half filled. Going
  // through locals makes alg and out optional here and leaves them unchanged on failure.
  BlkEccCurveTag record;
  u32 id = 0;
  u32 rc = tinyEccGetCurve(ctx, &id, &record);
  if (rc != QE_OK) return rc;
  if (alg != nullptr) *alg = id;
  if (out != nullptr) std::memcpy(out, &record, sizeof(record));
  return QE_OK;
}

QE_API u32 QeEccRelease(tinyEcc_st **ctx) {
  // Sets the caller's pointer to null, so releasing it a second time does nothing.
  tinyEccFree(ctx);
  return QE_OK;
}

QE_API u32 QeEccGetModLen(u32 alg) {
  // When no context can be made for alg, the length comes back as 0.
  Context c(alg);
  return tinyEccGetModLen(c.c);
}

QE_API u32 QeEccGetModBitLen(u32 alg) {
  Context c(alg);
  return tinyEccGetModBitLen(c.c);
}

QE_API u32 QeEccGenKey(tinyEcc_st *ctx, u8 *d, u8 *point) {
  if (ctx == nullptr || d == nullptr || point == nullptr) return QE_ERR_INVALID_PARAM;
  return tinyEccGenKey(ctx, d, point);
}

QE_API u32 QeEccGetPubKey(tinyEcc_st *ctx, const u8 *d, u8 *point) {
  if (ctx == nullptr || d == nullptr || point == nullptr) return QE_ERR_INVALID_PARAM;
  // Loads d into the context as a side effect, replacing the key pair held there.
  return tinyEccCalcPubKey(ctx, d, point);
}

QE_API u32 QeEccSign(tinyEcc_st *ctx, const u8 *d, const u8 *signData, u8 *sig) {
  if (ctx == nullptr || d == nullptr || signData == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  // Signing ready-made sign data needs only d, so no public point is computed, and one loaded
  // earlier is dropped.
  u32 rc = tinyEccSetKey(ctx, d, 0);
  return rc == QE_OK ? tinyEccSign(ctx, signData, sig) : rc;
}

QE_API u32 QeEccVerify(tinyEcc_st *ctx, const u8 *point, const u8 *signData, const u8 *sig) {
  if (ctx == nullptr || point == nullptr || signData == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  return tinyEccVerifyEx(ctx, point, signData, sig);
}

QE_API u32 QeEccSignMsg(tinyEcc_st *ctx, const u8 *d, u32 hashAlg, const u8 *msg, u32 len, u8 *sig) {
  if (ctx == nullptr || d == nullptr || msg == nullptr || len == 0 || sig == nullptr) return QE_ERR_INVALID_PARAM;
  // The public point is computed as well, because sign data for SM2 with SM3 takes in the signer's
  // public key, which tinyEccSignMsg reads from the context.
  u32 rc = tinyEccSetKey(ctx, d, 1);
  return rc == QE_OK ? tinyEccSignMsg(ctx, hashAlg, msg, len, sig) : rc;
}

QE_API u32 QeEccVerifySignatureMsg(tinyEcc_st *ctx, const u8 *point, u32 hashAlg, const u8 *msg, u32 len,
                                   const u8 *sig) {
  if (ctx == nullptr || point == nullptr || msg == nullptr || len == 0 || sig == nullptr) return QE_ERR_INVALID_PARAM;
  u8 data[66];
  // The signer's point is passed on, so the sign data depends on that key and not on the one
  // loaded in the context.
  u32 rc = tinyEccGenSignData(ctx, point, 1, hashAlg, msg, len, data);
  return rc == QE_OK ? tinyEccVerifyEx(ctx, point, data, sig) : rc;
}

QE_API u32 QeEccGenSignData(u32 alg, u32 hashAlg, const u8 *x, const u8 *y, const u8 *msg, u32 len, u8 *out) {
  if (msg == nullptr || len == 0 || out == nullptr) return QE_ERR_INVALID_PARAM;
  Context c(alg);
  if (c.c == nullptr) return QE_ERR_NO_MEMORY;
  u32 n = tinyEccGetModLen(c.c);
  u8 point[2 * 66] = {};
  if (x != nullptr && y != nullptr) tinyEccPointMerge(point, n, x, y);
  // The point counts only when both coordinates are given. Without it SM2 with SM3 fails, because
  // this fresh context has no public key to fall back on; the other combinations ignore the point.
  return tinyEccGenSignData(c.c, x != nullptr && y != nullptr ? point : nullptr, 1, hashAlg, msg, len, out);
}

// This call and the two after it add no checks of their own; the functions they forward to reject
// null arguments.
QE_API u32 QeEccPointMul(tinyEcc_st *ctx, const u8 *scalar, const u8 *point, u8 *out) {
  return tinyEccPointMul(ctx, scalar, point, out);
}
QE_API u32 QeEccPointAdd(tinyEcc_st *ctx, const u8 *p1, const u8 *p2, u8 *out) { return tinyEccPointAdd(ctx, p1, p2, out); }
QE_API u32 QeEccPointCheck(tinyEcc_st *ctx, const u8 *point, u32 len) { return tinyEccPointCheck(ctx, point, len); }

// SM9 is not supported: every entry point answers QE_ERR_NOT_SUPPORTED whatever it is given.
#define QE_SM9_STUB(name) \
  QE_API u32 name(...) { return QE_ERR_NOT_SUPPORTED; }
// The bare ellipsis accepts arguments of any shape. None is read and no output is written, so a
// caller can rely on nothing but the return code.
QE_SM9_STUB(QeSm9Init)
QE_SM9_STUB(QeSm9Release)
QE_SM9_STUB(QeSM9GenMasterSignKey)
QE_SM9_STUB(QeSM9GenUserSignKey)
QE_SM9_STUB(QeSM9GenMasterEncKey)
QE_SM9_STUB(QeSM9GenUserEncKey)
QE_SM9_STUB(QeSM9Sign)
QE_SM9_STUB(QeSM9Verify)
QE_SM9_STUB(QeSM9VerifyPre)
QE_SM9_STUB(QeSM9Verify2)
QE_SM9_STUB(QeSM9Enc)
QE_SM9_STUB(QeSM9Dec)
QE_SM9_STUB(QeSM9KeyEncap)
QE_SM9_STUB(QeSM9KeyDecap)
QE_SM9_STUB(QeSM9KeyExA1)
QE_SM9_STUB(QeSM9KeyExB1)
QE_SM9_STUB(QeSM9KeyExA2)
QE_SM9_STUB(QeSM9KeyExB2)
