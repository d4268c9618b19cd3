// SubjectPublicKeyInfo pieces: the algorithm identifier and key element of a record, and records read back.
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_der_key.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"

namespace {

using namespace asn1;

// Names the algorithm for curve and SM2 keys alike; which curve it is goes into the parameter,
// taken from CurveOid.
constexpr char kEcPublicKey[] = "1.2.840.10045.2.1";

// Null means the type has no named curve here, which includes RSA; QeDerTreeNewSignOid turns that
// into a parameter error.
const char *CurveOid(u32 type) {
  switch (type) {
    case ECC_CURVE_SECP192R1: return "1.2.840.10045.3.1.1";
    case ECC_CURVE_SECP224R1: return "1.3.132.0.33";
    case ECC_CURVE_SECP256R1: return "1.2.840.10045.3.1.7";
    case ECC_CURVE_SECP384R1: return "1.3.132.0.34";
    case ECC_CURVE_SECP521R1: return "1.3.132.0.35";
    case ECC_CURVE_SECP192K1: return "1.3.132.0.31";
    case ECC_CURVE_SECP224K1: return "1.3.132.0.32";
    case ECC_CURVE_SECP256K1: return "1.3.132.0.10";
    case ASYM_ALG_SM2: return "1.2.156.10197.1.301";
    default: return nullptr;
  }
}

// Decodes a BIT STRING's content (at most cap bytes) as a key of the given class.
u32 DecodeKeyBits(const u8 *content, u32 contentLen, u32 cap, u32 algClass, BlkAsymKeyTag *key) {
  // cap is handed on as the room in this array, so callers must not pass more than kSpkiKeyMax.
  u8 bits[kSpkiKeyMax];
  u32 bitsLen = cap;
  u32 rc = DerBitStringRemovePadding(content, contentLen, bits, &bitsLen);
  if (rc != QE_OK) return rc;
  if (bitsLen == 0) return QE_ERR_INVALID_DATA;
  // This call clears the record before decoding, so a key that fails to decode leaves it zeroed,
  // while a failure before this point leaves it as it was.
  return QeDerDecodePubKeyEx(bits, bitsLen, algClass, key);
}

}  // namespace

// The hash matters only for RSA, where it selects the OID. For the curve types it is ignored and
// the result names the key algorithm and curve.
QE_API u32 QeDerTreeNewSignOid(u32 algClass, u32 hash, BlkBerNodeTag **node) {
  if (node == nullptr) return QE_ERR_INVALID_PARAM;
  if (algClass == kAsymRsa) {
    char oid[kOidTextRoom];
    u32 rc = QeAlgId2StrOid(kAsymRsa, hash, oid, sizeof(oid));
    if (rc != QE_OK) return rc;
    return QeDerTreeNewSequenceOid(oid, nullptr, node);
  }
  const char *curve = CurveOid(algClass);
  if (curve == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *param = nullptr;
  u32 rc = QeDerTreeNewOid(curve, &param);
  if (rc != QE_OK) return rc;
  rc = QeDerTreeNewSequenceOid(kEcPublicKey, param, node);
  // On success param is left to the new sequence, so it is freed here only when the sequence could
  // not be made.
  if (rc != QE_OK) QeBerTreeFree(param);
  return rc;
}

QE_API u32 QeDerTreeNewPubKey(const BlkAsymKeyTag *key, BlkBerNodeTag **node) {
  if (key == nullptr || node == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == kAsymSm2 || IsCurveType(key->type)) {
    // Coordinates are written in the curve's field length, as every reader of the form expects.
    u8 point[2 * 256 + 1];
    u32 len = EncodePoint(key, point);
    // Zero covers a record whose length does not match its curve and a coordinate with a nonzero
    // byte ahead of the field-length part.
    if (len == 0) return QE_ERR_INVALID_PARAM;
    return QeDerTreeNewBitString(point, len, node);
  }
  // The lengths are checked against the record's arrays before the INTEGER nodes are built from
  // them.
  if (key->type != kAsymRsa || key->length > sizeof(key->body.rsa.n) || key->body.rsa.eLen > sizeof(key->body.rsa.e)) {
    return QE_ERR_INVALID_PARAM;
  }
  BlkBerNodeTag *n = nullptr, *e = nullptr;
  u32 rc = QeDerTreeNewBigInt(key->body.rsa.n, key->length, &n);
  if (rc == QE_OK) rc = QeDerTreeNewBigInt(key->body.rsa.e, key->body.rsa.eLen, &e);
  // After this call n holds the tree that is handed out, so e must not be freed or used separately
  // on success.
  if (rc == QE_OK) rc = QeDerTreeNewParent2(0x30, &e, &n);
  if (rc != QE_OK) {
    QeBerTreeFree(n);
    QeBerTreeFree(e);
    return rc;
  }
  *node = n;
  return QE_OK;
}

QE_API u32 QeDerTreeGetPublicKey(const BlkBerNodeTag *node, BlkAsymKeyTag *key) {
  if (node == nullptr || key == nullptr) return QE_ERR_INVALID_PARAM;
  // Requiring two children is what makes child->next below usable without a null check.
  if (node->tag != 0x30 || ChildCount(node) < 2) return QE_ERR_INVALID_DATA;
  u32 algClass = 0;
  u32 rc = QeDerGetAlgIdFromAlgSequence(node->child, &algClass, nullptr);
  if (rc != QE_OK) return rc;
  const BlkBerNodeTag *bits = node->child->next;
  if (bits->tag != 3 || bits->constructed) return QE_ERR_INVALID_DATA;
  rc = DecodeKeyBits(bits->value, bits->length, kSpkiKeyMax, algClass, key);
  if (rc != QE_OK) return rc;
  // The algorithm identifier decides how the bits are decoded, and the decoded record must agree
  // with it.
  return key->type == algClass ? QE_OK : QE_ERR_INVALID_DATA;
}

// Reads the same structure as QeDerTreeGetPublicKey, but walks the flat bytes with a cursor
// instead of building a tree.
QE_API u32 QeDerGetPubKeyViaSequence(const u8 *der, u32 len, BlkAsymKeyTag *key) {
  if (der == nullptr || len == 0 || key == nullptr) return QE_ERR_INVALID_PARAM;
  u16 tag = 0;
  u32 valueLen = 0, headerLen = 0;
  if (QeDerGetTagAndLen(der, len, &tag, &valueLen, &headerLen) != QE_OK || tag != 0x30) return QE_ERR_INVALID_DATA;
  const u8 *p = der + headerLen;
  u32 remaining = valueLen;
  u32 algClass = 0;
  u32 rc = QeDerGetAsymAlgIdFromSequence(p, remaining, &algClass);
  // The algorithm was read without moving p, so its SEQUENCE has to be stepped over here to reach
  // the BIT STRING.
  if (rc == QE_OK) rc = QeDerSkipTlv(&p, &remaining, 0x30);
  if (rc != QE_OK) return rc;
  // The second header is parsed against what is left of the outer SEQUENCE, not against len, so
  // the key cannot extend past its container.
  if (remaining == 0 || QeDerGetTagAndLen(p, remaining, &tag, &valueLen, &headerLen) != QE_OK || tag != 3) {
    return QE_ERR_INVALID_DATA;
  }
  return DecodeKeyBits(p + headerLen, valueLen, kSpkiBytesKeyMax, algClass, key);
}
