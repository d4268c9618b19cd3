// Dispatch on the record's algorithm word to the RSA, curve and SM2 primitives.
#include <cstring>

#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

using namespace qecrypto;

namespace {

// Tests a flag bit, not equality, so one branch serves several curve types; the full word then
// goes to tinyEccInit to select the curve.
bool IsCurve(u32 type) { return (type & ASYM_ALG_ECC) != 0; }

// Owns the curve context for one call, so each early return releases it. c is null when
// tinyEccInit fails, and callers must check it before use.
struct Curve {
  tinyEcc_st *c;
  explicit Curve(u32 alg) : c(tinyEccInit(alg)) {}
  ~Curve() { tinyEccFree(&c); }
};

// The size-query rule with an optional length pointer (out given without one skips the check).
bool AnswersSize(const u8 *out, u32 *outLen, u32 needed, u32 *rc) {
  // Returns true when the caller must stop and return *rc; on false, *rc and *outLen are
  // untouched. With 64 bytes needed, a null out gives QE_OK and *outLen 64, while a 63-byte buffer
  // gives QE_ERR_BUFFER_TOO_SMALL and also reports 64. A larger buffer passes, and the caller sets
  // *outLen after success.
  if (outLen == nullptr) return false;
  if (out != nullptr && *outLen >= needed) return false;
  *rc = out == nullptr ? QE_OK : QE_ERR_BUFFER_TOO_SMALL;
  *outLen = needed;
  return true;
}

// Writes 2 * key->length bytes, so callers compare the length with the curve's own before passing
// their fixed buffer.
u32 CurvePoint(const BlkAsymKeyTag *key, u8 *point) {
  tinyEccPointMerge(point, key->length, key->body.ecc.x, key->body.ecc.y);
  return QE_OK;
}

}  // namespace

// The caller sets type beforehand and, for RSA, also length in bytes: 256 asks for a 2048-bit key.
// SM2 and curve records get their length here, and only on success.
QE_API u32 QeAsymGenKeyPair(BlkAsymKeyTag *key) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_RSA) {
    BlkRsaKeyTag &r = key->body.rsa;
    // Verification and encryption later read the exponent with this length, so it has to be part
    // of the record.
    r.eLen = 4;
    return QeRsaGen(key->length * 8, r.n, r.e, r.d, r.p, r.q, r.dp, r.dq, r.qinv);
  }
  if (key->type == ASYM_ALG_SM2) {
    u32 rc = QeSm2GenKey(key->body.sm2.d, key->body.sm2.x, key->body.sm2.y);
    // A fresh record carries its length, so that it can be used at once.
    if (rc == QE_OK) key->length = 32;
    return rc;
  }
  if (IsCurve(key->type)) {
    Curve curve(key->type);
    if (curve.c == nullptr) return QE_ERR_NO_MEMORY;
    u32 n = tinyEccGetModLen(curve.c);
    // Holds X followed by Y, up to 66 bytes each.
    u8 point[2 * 66];
    u32 rc = tinyEccGenKey(curve.c, key->body.ecc.d, point);
    if (rc != QE_OK) return rc;
    key->length = n;
    tinyEccPointSplit(point, n, key->body.ecc.x, key->body.ecc.y);
    return QE_OK;
  }
  return QE_ERR_NOT_SUPPORTED;
}

// The input carries no length because the key implies it: a digest for SM2 and the curves, but for
// RSA a block of key->length bytes that is already padded, as QeAsymSignMsg and QeRsaSign prepare
// it.
QE_API u32 QeAsymSign(const BlkAsymKeyTag *key, const u8 *in, u8 *out, u32 *outLen) {
  // A null out is accepted only as a size query through outLen. A null outLen means the caller
  // vouches that out is large enough.
  if (key == nullptr || in == nullptr || (out == nullptr && outLen == nullptr)) return QE_ERR_INVALID_PARAM;
  u32 rc = QE_OK;
  if (key->type == ASYM_ALG_SM2) {
    if (key->length != 32) return QE_ERR_INVALID_PARAM;
    if (AnswersSize(out, outLen, 64, &rc)) return rc;
    // The two signature halves are 32 bytes each and are stored back to back.
    rc = QeSm2Sign(key->body.sm2.d, in, out, out + 32);
    if (rc == QE_OK && outLen != nullptr) *outLen = 64;
    return rc;
  }
  if (key->type == ASYM_ALG_RSA) {
    if (!IsRsaModLen(key->length)) return QE_ERR_INVALID_PARAM;
    if (AnswersSize(out, outLen, key->length, &rc)) return rc;
    rc = tinyRsaPrivateEncrypt3(u16(key->length), &key->body.rsa, in, out);
    if (rc == QE_OK && outLen != nullptr) *outLen = key->length;
    return rc;
  }
  if (IsCurve(key->type)) {
    Curve curve(key->type);
    if (curve.c == nullptr) return QE_ERR_NO_MEMORY;
    // The signature size below is computed from the record's length, so that length must agree
    // with the curve before it is used.
    if (key->length != tinyEccGetModLen(curve.c)) return QE_ERR_INVALID_PARAM;
    if (AnswersSize(out, outLen, 2 * key->length, &rc)) return rc;
    rc = tinyEccSetKey(curve.c, key->body.ecc.d, 0);
    if (rc == QE_OK) rc = tinyEccSign(curve.c, in, out);
    if (rc == QE_OK && outLen != nullptr) *outLen = 2 * key->length;
    return rc;
  }
  return QE_ERR_NOT_SUPPORTED;
}

// Hashes the message, then signs it. The SM2 and RSA paths leave the size query to QeAsymSign, so
// they process the message even when only the size is asked; the curve path answers before
// hashing.
QE_API u32 QeAsymSignMsg(const BlkAsymKeyTag *key, u32 hashAlg, const u8 *msg, u32 msgLen, u8 *out, u32 *outLen) {
  if (key == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_SM2) {
    if (hashAlg != HASH_ALG_SM3 || key->length != 32) return QE_ERR_INVALID_PARAM;
    u8 digest[32];
    // Hashing with withZa set mixes in the public key, so the record needs x and y here, not just
    // d. QeSm3Hash returns a byte count, hence the comparison with 32.
    if (QeSm3Hash(1, key, msg, msgLen, digest) != 32) return QE_ERR_INVALID_PARAM;
    return QeAsymSign(key, digest, out, outLen);
  }
  if (key->type == ASYM_ALG_RSA) {
    u8 block[512];
    // Builds the padded block of key->length bytes that QeAsymSign expects for RSA.
    u32 rc = QeRsaGenSignData(key->length, hashAlg, msg, msgLen, block, nullptr);
    return rc == QE_OK ? QeAsymSign(key, block, out, outLen) : rc;
  }
  if (IsCurve(key->type)) {
    Curve curve(key->type);
    if (curve.c == nullptr) return QE_ERR_NO_MEMORY;
    u32 n = tinyEccGetModLen(curve.c), rc;
    if (key->length != n) return QE_ERR_INVALID_PARAM;
    if (AnswersSize(out, outLen, 2 * n, &rc)) return rc;
    rc = QeEccSignMsg(curve.c, key->body.ecc.d, hashAlg, msg, msgLen, out);
    if (rc == QE_OK) *outLen = 2 * n;
    return rc;
  }
  return QE_ERR_NOT_SUPPORTED;
}

// Takes a finished digest, not the message. Signature sizes must match exactly: 64 bytes for SM2,
// key->length for RSA and twice the coordinate length for a curve.
QE_API u32 QeAsymVerifySignature(const BlkAsymKeyTag *key, u32 hashAlg, const u8 *digest, const u8 *sig, u32 sigLen) {
  if (key == nullptr || digest == nullptr || sig == nullptr || sigLen == 0) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_SM2) {
    if (hashAlg != HASH_ALG_SM3 || sigLen != 64) return QE_ERR_INVALID_PARAM;
    return QeSm2Verify(key->body.sm2.x, key->body.sm2.y, digest, sig, sig + 32);
  }
  if (key->type == ASYM_ALG_RSA) {
    const BlkRsaKeyTag &r = key->body.rsa;
    if (sigLen != key->length || !IsRsaModLen(key->length)) return QE_ERR_INVALID_PARAM;
    u8 expected[32 + kHashMaxDigest];
    u32 expectedLen;
    // This pair is signed without an algorithm prefix: 16 bytes of MD5 followed by 20 of SHA-1
    // make the 36 compared.
    if (hashAlg == HASH_ALG_MD5_SHA1) {
      expectedLen = 36;
      std::memcpy(expected, digest, 36);
    } else {
      u32 prefix = QeHashGetOid(hashAlg, expected);
      if (prefix == 0) return QE_ERR_INVALID_PARAM;
      // The last prefix byte is the digest length, as in a DER octet string header. For SHA-256
      // the 19-byte prefix ends in 0x20, so 19 + 32 = 51 bytes are expected.
      expectedLen = prefix + expected[prefix - 1];
      std::memcpy(expected + prefix, digest, expected[prefix - 1]);
    }
    // Every mismatch, bad padding included, is an invalid signature.
    u32 rc = QeRsaVerify(u16(key->length), r.n, r.e, r.eLen, expected, expectedLen, sig, sigLen);
    return rc == QE_ERR_INVALID_DATA ? QE_ERR_VERIFY : rc;
  }
  if (IsCurve(key->type)) {
    Curve curve(key->type);
    if (curve.c == nullptr) return QE_ERR_NO_MEMORY;
    u32 n = tinyEccGetModLen(curve.c);
    // Must precede CurvePoint, which fills the fixed buffer according to key->length.
    if (sigLen != 2 * n || key->length != n) return QE_ERR_INVALID_PARAM;
    u8 point[2 * 66];
    CurvePoint(key, point);
    return tinyEccVerifyEx(curve.c, point, digest, sig);
  }
  return QE_ERR_NOT_SUPPORTED;
}

QE_API u32 QeAsymVerifySignatureMsg(const BlkAsymKeyTag *key, u32 withZa, u32 hashAlg, const u8 *msg, u32 msgLen,
                                    const u8 *sig, u32 sigLen) {
  if (key == nullptr || msg == nullptr || msgLen == 0) return QE_ERR_INVALID_PARAM;
  // Curves are handled first because QeEccVerifySignatureMsg does its own hashing; the other types
  // are hashed below and finish in QeAsymVerifySignature.
  if (IsCurve(key->type)) {
    Curve curve(key->type);
    if (curve.c == nullptr) return QE_ERR_INVALID_PARAM;
    u32 n = tinyEccGetModLen(curve.c);
    if (sigLen != 2 * key->length || key->length != n) return QE_ERR_INVALID_PARAM;
    u8 point[2 * 66];
    CurvePoint(key, point);
    return QeEccVerifySignatureMsg(curve.c, point, hashAlg, msg, msgLen, sig);
  }
  u8 digest[kHashMaxDigest];
  if (hashAlg == HASH_ALG_MD5_SHA1) {
    // The order matters: QeAsymVerifySignature compares the 36 bytes as MD5 first, then SHA-1.
    if (tinyHashData(HASH_ALG_MD5, msg, msgLen, digest) != 16 ||
        tinyHashData(HASH_ALG_SHA1, msg, msgLen, digest + 16) != 20)
      return QE_ERR_INVALID_PARAM;
  } else if (hashAlg == HASH_ALG_SM3 && key->type == ASYM_ALG_SM2 && withZa) {
    // Za binds the signer's public key into the digest, so it must be requested exactly when the
    // signer used it. Without withZa, SM3 goes through the plain hash below and gives a different
    // digest.
    u8 point[64];
    tinyEccPointMerge(point, 32, key->body.sm2.x, key->body.sm2.y);
    u32 rc = tinySM3HashWithZa(point, 1, msg, msgLen, digest);
    if (rc != QE_OK) return rc;
  } else if (tinyHashData(hashAlg, msg, msgLen, digest) == 0) {
    return QE_ERR_INVALID_PARAM;
  }
  return QeAsymVerifySignature(key, hashAlg, digest, sig, sigLen);
}

// RSA here is the bare public-key operation: the input must already be a padded block of exactly
// key->length bytes. SM2 takes a message of its own length and leaves the size query to
// QeSm2EncWithMode.
QE_API u32 QeAsymEnc(const BlkAsymKeyTag *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (key == nullptr || in == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_SM2) {
    if (key->length != 32) return QE_ERR_INVALID_PARAM;
    return QeSm2EncWithMode(key->body.sm2.x, key->body.sm2.y, in, inLen, out, outLen, 2);
  }
  if (key->type == ASYM_ALG_RSA) {
    u32 rc;
    if (inLen != key->length || !IsRsaModLen(key->length)) return QE_ERR_INVALID_PARAM;
    if (AnswersSize(out, outLen, key->length, &rc)) return rc;
    const BlkRsaKeyTag &r = key->body.rsa;
    rc = QeRsaEnc(u16(key->length), r.n, r.e, r.eLen, in, out);
    if (rc == QE_OK) *outLen = key->length;
    return rc;
  }
  return QE_ERR_NOT_SUPPORTED;
}

// For RSA, a full key->length block is reported, and this function strips no padding; that is left
// to the caller.
QE_API u32 QeAsymDec(const BlkAsymKeyTag *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (key == nullptr || in == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_SM2) {
    if (key->length != 32) return QE_ERR_INVALID_PARAM;
    return QeSm2Dec(key->body.sm2.d, in, inLen, out, outLen);
  }
  if (key->type == ASYM_ALG_RSA) {
    u32 rc;
    if (inLen != key->length || !IsRsaModLen(key->length)) return QE_ERR_INVALID_PARAM;
    if (AnswersSize(out, outLen, key->length, &rc)) return rc;
    rc = tinyRsaPrivateDecrypt3(u16(key->length), &key->body.rsa, in, out);
    if (rc == QE_OK) *outLen = key->length;
    return rc;
  }
  return QE_ERR_NOT_SUPPORTED;
}

// Signs a finished digest in three steps: algorithm prefix plus digest, type 1 padding to the
// modulus length, then the private-key operation. There is no size query, so out must have room
// for key->length bytes.
QE_API u32 QeRsaSign(const BlkAsymKeyTag *key, u32 hashAlg, const u8 *digest, u8 *out, u32 *outLen) {
  if (key == nullptr || digest == nullptr || out == nullptr || !IsRsaModLen(key->length)) return QE_ERR_INVALID_PARAM;
  u8 info[32 + kHashMaxDigest];
  u32 prefix = QeHashGetOid(hashAlg, info);
  if (prefix == 0) return QE_ERR_INVALID_PARAM;
  u32 digestLen = info[prefix - 1];
  std::memcpy(info + prefix, digest, digestLen);
  u8 block[512];
  u32 n = key->length;
  u32 rc = QePadding(info, prefix + digestLen, PADDING_PKCS1_TYPE1, key->length, block, &n);
  // The null length pointer skips the capacity check in QeAsymSign, so *outLen is purely an output
  // here and its incoming value is ignored.
  if (rc == QE_OK) rc = QeAsymSign(key, block, out, nullptr);
  if (rc == QE_OK && outLen != nullptr) *outLen = key->length;
  return rc;
}

// Returns the digest length, 32, or 0 on failure, not a QE_ result code. An empty message counts
// as a failure.
QE_API u32 QeSm3Hash(u32 withZa, const BlkAsymKeyTag *key, const u8 *msg, u32 len, u8 *digest) {
  if (msg == nullptr || len == 0 || digest == nullptr) return 0;
  // Without withZa the key may be null; the point then stays zero and is passed with the flag off.
  u8 point[64] = {};
  if (withZa) {
    if (key == nullptr || key->type != ASYM_ALG_SM2 || key->length != 32) return 0;
    tinyEccPointMerge(point, 32, key->body.sm2.x, key->body.sm2.y);
  }
  return tinySM3HashWithZa(point, withZa ? 1 : 0, msg, len, digest) == QE_OK ? 32 : 0;
}
