// Algorithm identifiers: OID -> (class, hash), PBE and cipher OIDs, AlgorithmIdentifier reading and writing.
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"

namespace {

using namespace asn1;

// A hash of 0 means that the OID names no hash. For the named-curve rows, algClass holds the
// number of the curve itself, such as 259 for 1.2.840.10045.3.1.7.
struct AlgRow {
  const char *oid;
  u32 algClass;
  u32 hash;
};

// Looked up in this order. The MD5 digest OID maps to the RSA class, unlike the SHA digests; callers
// depend on that.
constexpr AlgRow kAlgRows[] = {
    {"1.2.840.113549.1.1.1", kAsymRsa, 0},
    {"1.3.14.3.2.26", ALG_CLASS_NONE, kHashSha1},
    {"1.2.156.10197.1.301", kAsymSm2, 0},
    {"1.2.156.10197.1.301.1", kAsymSm2, 0},
    {"1.2.156.10197.1.301.3", kAsymSm2, 0},
    {"1.2.156.10197.1.301.2", kAsymSm2, 0},
    {"1.2.156.10197.1.401", ALG_CLASS_NONE, kHashSm3},
    {"1.2.840.113549.1.1.5", kAsymRsa, kHashSha1},
    {"1.3.14.3.2.29", kAsymRsa, kHashSha1},
    {"1.2.840.113549.1.1.4", kAsymRsa, kHashMd5},
    {"1.2.840.113549.1.1.11", kAsymRsa, kHashSha256},
    {"1.2.840.113549.1.1.12", kAsymRsa, kHashSha384},
    {"1.2.840.113549.1.1.13", kAsymRsa, kHashSha512},
    {"1.2.156.10197.1.501", kAsymSm2, kHashSm3},
    {"1.2.156.10197.1.504", kAsymRsa, kHashSm3},
    {"1.3.6.1.4.1.4929.1.7", ALG_CLASS_ENVELOPE_CIPHER, 0},
    {"1.2.840.113549.2.5", kAsymRsa, kHashMd5},
    {"2.16.840.1.101.3.4.2.1", ALG_CLASS_NONE, kHashSha256},
    {"2.16.840.1.101.3.4.2.2", ALG_CLASS_NONE, kHashSha384},
    {"2.16.840.1.101.3.4.2.3", ALG_CLASS_NONE, kHashSha512},
    {"1.2.840.10045.2.1", ALG_CLASS_EC_GENERIC, 0},
    {"1.3.132.0.31", 273, 0},
    {"1.2.840.10045.3.1.1", 257, 0},
    {"1.3.132.0.32", 274, 0},
    {"1.3.132.0.33", 258, 0},
    {"1.3.132.0.10", 275, 0},
    {"1.2.840.10045.3.1.7", 259, 0},
    {"1.3.132.0.34", 260, 0},
    {"1.3.132.0.35", 261, 0},
    {"1.2.840.10045.4.1", ALG_CLASS_EC_GENERIC, kHashSha1},
    {"1.2.840.10045.4.3.2", ALG_CLASS_EC_GENERIC, kHashSha256},
    {"1.2.840.10045.4.3.3", ALG_CLASS_EC_GENERIC, kHashSha384},
    {"1.2.840.10045.4.3.4", ALG_CLASS_EC_GENERIC, kHashSha512},
};

// A hash of 0 marks an OID that names a cipher alone, with no password-based derivation.
struct PbeRow {
  const char *oid;
  u32 hash;
  u32 symm;
  u32 mode;  // 1 CBC, 0 ECB
};

constexpr PbeRow kPbeRows[] = {
    {"1.2.840.113549.1.12.1.1", kHashSha1, 2048, 1},
    {"1.2.840.113549.1.12.1.2", kHashSha1, 4096, 1},
    {"1.2.840.113549.1.12.1.3", kHashSha1, 4, 1},
    {"1.2.840.113549.1.12.1.4", kHashSha1, 2, 1},
    {"1.2.840.113549.1.12.1.5", kHashSha1, 8192, 1},
    {"1.2.840.113549.1.5.11", kHashSha1, 8192, 1},
    {"1.2.840.113549.1.12.1.6", kHashSha1, 32768, 1},
    {"1.2.840.113549.1.5.3", kHashMd5, 1, 1},
    {"1.2.840.113549.1.5.6", kHashMd5, 8192, 1},
    {"1.2.840.113549.1.5.10", kHashSha1, 1, 1},
    {"2.16.840.1.101.3.4.1.2", 0, 8, 1},
    {"2.16.840.1.101.3.4.1.1", 0, 8, 0},
    {"2.16.840.1.101.3.4.1.22", 0, 16, 1},
    {"2.16.840.1.101.3.4.1.21", 0, 16, 0},
    {"2.16.840.1.101.3.4.1.41", 0, 32, 0},
    {"2.16.840.1.101.3.4.1.42", 0, 32, 1},
    {"1.3.14.3.2.6", 0, 1, 0},
    {"1.3.14.3.2.7", 0, 1, 1},
    {"1.2.840.113549.3.7", 0, 4, 1},
};

// Linear search in which the first match wins. It works for any row type with an oid member, and
// the result points into the static table, so callers must not free it.
template <typename Row, size_t N>
const Row *Find(const Row (&rows)[N], const BlkBerNodeTag *node) {
  for (const Row &row : rows) {
    if (OidIs(node, row.oid)) return &row;
  }
  return nullptr;
}

// Once this holds, callers may read node->child without a further null check.
bool IsSequenceWithChild(const BlkBerNodeTag *node) {
  return node != nullptr && node->tag == 0x30 && node->child != nullptr;
}

}  // namespace

QE_API u32 QeDerOid2QeAlgId(const BlkBerNodeTag *node, u32 *algClass, u32 *hash) {
  if (node == nullptr || node->tag != 6) return QE_ERR_INVALID_DATA;
  const AlgRow *row = Find(kAlgRows, node);
  if (row == nullptr) return QE_ERR_INVALID_DATA;
  if (algClass != nullptr) *algClass = row->algClass;
  if (hash != nullptr) *hash = row->hash;
  return QE_OK;
}

QE_API u32 QeDerOid2PBEQeAlgId(const BlkBerNodeTag *node, u32 *hash, u32 *symm, u32 *mode) {
  if (node == nullptr || node->tag != 6) return QE_ERR_INVALID_DATA;
  // The default is set before the lookup, so an OID that is not in the table still leaves mode at
  // 1 while hash and symm keep the caller's values.
  if (mode != nullptr) *mode = 1;
  const PbeRow *row = Find(kPbeRows, node);
  if (row == nullptr) return QE_ERR_INVALID_DATA;
  if (hash != nullptr) *hash = row->hash;
  if (symm != nullptr) *symm = row->symm;
  if (mode != nullptr) *mode = row->mode;
  return QE_OK;
}

QE_API u32 QeDerGetAlgIdFromAlgSequence(const BlkBerNodeTag *node, u32 *algClass, u32 *hash) {
  if (!IsSequenceWithChild(node)) return QE_ERR_INVALID_DATA;
  // Results are gathered in locals, so a failure at the curve parameter leaves the caller's
  // outputs unchanged.
  u32 c = 0, h = 0;
  u32 rc = QeDerOid2QeAlgId(node->child, &c, &h);
  if (rc != QE_OK) return rc;
  const BlkBerNodeTag *param = node->child->next;
  // A curve parameter replaces the generic class: 1.2.840.10045.2.1 followed by
  // 1.2.840.10045.3.1.7 gives 259. Without an OID parameter the generic class stands, but a
  // parameter OID that is not in the table is an error.
  if (c == ALG_CLASS_EC_GENERIC && param != nullptr && param->tag == 6) {
    // No hash is requested here, because the curve row's 0 would overwrite the hash that the
    // signature OID gave.
    rc = QeDerOid2QeAlgId(param, &c, nullptr);
    if (rc != QE_OK) return rc;
  }
  if (algClass != nullptr) *algClass = c;
  if (hash != nullptr) *hash = h;
  return QE_OK;
}

QE_API u32 QeDerGetAsymAlgIdFromSequence2(const BlkBerNodeTag *node, u32 *algClass) {
  if (algClass == nullptr) return QE_ERR_INVALID_PARAM;
  if (!IsSequenceWithChild(node)) return QE_ERR_INVALID_DATA;
  u32 c = 0;
  u32 rc = QeDerOid2QeAlgId(node->child, &c, nullptr);
  if (rc != QE_OK) return rc;
  if (c == ALG_CLASS_EC_GENERIC) {
    const BlkBerNodeTag *param = node->child->next;
    // Stricter than QeDerGetAlgIdFromAlgSequence: a generic EC identifier without a curve OID is
    // rejected, so ALG_CLASS_EC_GENERIC is not returned merely because the parameter is missing.
    if (param == nullptr || param->tag != 6) return QE_ERR_INVALID_DATA;
    rc = QeDerOid2QeAlgId(param, &c, nullptr);
    if (rc != QE_OK) return rc;
  }
  *algClass = c;
  return QE_OK;
}

QE_API u32 QeDerGetAsymAlgIdFromSequence(const u8 *der, u32 len, u32 *algClass) {
  u16 tag = 0;
  u32 valueLen = 0, headerLen = 0;
  if (der == nullptr || len == 0 || QeDerGetTagAndLen(der, len, &tag, &valueLen, &headerLen) != QE_OK ||
      tag != 0x30) {
    return QE_ERR_INVALID_DATA;
  }
  BlkBerNodeTag *tree = nullptr;
  // The tree covers just the first element, header plus value, so bytes after it in the input are
  // ignored.
  u32 rc = QeBerTreeDeflat(der, headerLen + valueLen, &tree);
  if (rc != QE_OK) return rc;
  rc = QeDerGetAsymAlgIdFromSequence2(tree, algClass);
  // The class has been copied out as a number by now, so the tree can be freed whether or not the
  // lookup succeeded.
  QeBerTreeFree(tree);
  return rc;
}

// On entry *outLen is the capacity of out, and on success or a short buffer it becomes the full
// size. A null out asks for the size only. For 1.2.840.113549.1.1.11 with null params that is 15:
// one tag byte, one length byte, 11 for the OID and 2 for the NULL.
QE_API u32 QeDerEncodeAlg(const char *oidText, const u8 *params, u32 paramsLen, u8 *out, u32 *outLen) {
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  // Room for a tag, a one-byte length and the 127 content bytes which that short form can express
  // at most.
  u8 oid[2 + 127];
  u32 oidLen = 0;
  u32 rc = QeDerOidStr2Hex(oidText, oid, &oidLen);
  if (rc != QE_OK) return rc;
  static const u8 kNull[] = {0x05, 0x00};
  // A null pointer means an explicit ASN.1 NULL. To leave the parameters out altogether, pass a
  // non-null pointer with length 0.
  if (params == nullptr) {
    params = kNull;
    paramsLen = sizeof(kNull);
  }
  // Added in 64 bits so that a huge paramsLen cannot wrap. The limit below also leaves room for
  // the tag and length field, so total still fits a u32.
  u64 content = static_cast<u64>(oidLen) + paramsLen;
  if (content > 0xFFFFFF00u) return QE_ERR_INVALID_PARAM;
  u32 lengthField = QeBerEncodeLen(static_cast<u32>(content), 0, nullptr);
  u32 total = 1 + lengthField + static_cast<u32>(content);
  if (out == nullptr) {
    *outLen = total;
    return QE_OK;
  }
  if (*outLen < total) {
    *outLen = total;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  out[0] = 0x30;
  QeBerEncodeLen(static_cast<u32>(content), 0, out + 1);
  std::memcpy(out + 1 + lengthField, oid, oidLen);
  // memmove allows params to lie inside out, provided it starts beyond the header and OID bytes
  // that have just been written.
  std::memmove(out + 1 + lengthField + oidLen, params, paramsLen);
  *outLen = total;
  return QE_OK;
}

// Several OIDs can share one class and hash, so the way back needs its own tables: SM2 without a
// hash has four rows in kAlgRows, and 1.2.156.10197.1.301.1 is the one returned.
QE_API u32 QeAlgId2StrOid(u32 algClass, u32 hash, char *out, u32 outSize) {
  if (out == nullptr || outSize == 0) return QE_ERR_INVALID_PARAM;
  struct SignRow {
    u32 hash;
    const char *oid;
  };
  static const SignRow kSm2[] = {{0, "1.2.156.10197.1.301.1"}, {kHashSm3, "1.2.156.10197.1.501"}};
  static const SignRow kRsa[] = {
      {0, "1.2.840.113549.1.1.1"},           {kHashMd5, "1.2.840.113549.1.1.4"},
      {kHashSha1, "1.2.840.113549.1.1.5"},   {kHashSha256, "1.2.840.113549.1.1.11"},
      {kHashSha384, "1.2.840.113549.1.1.12"}, {kHashSha512, "1.2.840.113549.1.1.13"},
      {kHashSm3, "1.2.156.10197.1.504"},
  };
  static const SignRow kEcdsa[] = {
      {0, "1.2.840.10045.4.3"},         {kHashSha1, "1.2.840.10045.4.1"},
      {kHashSha256, "1.2.840.10045.4.3.2"}, {kHashSha384, "1.2.840.10045.4.3.3"},
      {kHashSha512, "1.2.840.10045.4.3.4"},
  };
  const SignRow *rows = nullptr;
  size_t count = 0;
  if (algClass == kAsymSm2) {
    rows = kSm2;
    count = sizeof(kSm2) / sizeof(kSm2[0]);
  } else if (algClass == kAsymRsa) {
    rows = kRsa;
    count = sizeof(kRsa) / sizeof(kRsa[0]);
  } else if (IsCurveType(algClass)) {
    rows = kEcdsa;
    count = sizeof(kEcdsa) / sizeof(kEcdsa[0]);
  }
  if (rows != nullptr) {
    for (size_t i = 0; i < count; ++i) {
      if (rows[i].hash == hash) return asn1::CopyText(rows[i].oid, out, outSize);
    }
    // A known class with an unlisted hash, such as SM2 with SHA-256, fails here and does not fall
    // through to the bare hash OID.
    return QE_ERR_INVALID_PARAM;
  }
  // Any other class names the hash alone: the OID inside its DigestInfo prefix.
  u8 prefix[64];
  // The call with a null buffer returns only the length, which is checked against the array before
  // the second call fills it.
  u32 prefixLen = QeHashGetOid(hash, nullptr);
  if (prefixLen == 0 || prefixLen > sizeof(prefix)) return QE_ERR_NOT_FOUND;
  QeHashGetOid(hash, prefix);
  // Two SEQUENCE headers take bytes 0 to 3, then come the OID tag, its length and its content from
  // byte 6. Testing for 6 first keeps the unsigned subtraction from wrapping. For SHA-256 the
  // prefix has 19 bytes and the OID 9, within the 13 that remain.
  if (prefixLen < 6 || prefix[4] != 0x06 || prefix[5] > prefixLen - 6) return QE_ERR_NOT_FOUND;
  return QeDerOidHexValue2Str(prefix + 6, prefix[5], out, outSize);
}
