// The certificate record: tbsCertificate fields located in the caller's bytes, key and signature read out.
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

using namespace asn1;

// Parses a certificate into a record and, when an issuer key is given, verifies its signature.
// QeCertParse builds a node tree to check the structure and walks the input bytes in step with it,
// so the record's located fields point into the caller's buffer, which must outlive them, and the
// signature is checked over the original encoding. The caller sets level in the record beforehand,
// and it decides how much is filled in. CertGetParam and QeCertGetParam run the same parse without
// a key and return one value.
struct TreeGuard {
  BlkBerNodeTag *tree = nullptr;
  ~TreeGuard() { QeBerTreeFree(tree); }
};

// Walks the elements of a constructed element's content in the caller's bytes, in step with the children
// of its parsed node (the parse has already checked every header).
struct RawWalk {
  const u8 *p;
  u32 remaining;
  const BlkBerNodeTag *node;

  // element and size: the parsed node's bytes as they stand in the input (a node's stored header width may
  // differ from the input's for extreme length forms).
  RawWalk(const u8 *element, u32 size, const BlkBerNodeTag *parsed) : node(parsed->child) {
    BlkBerElementTag e{};
    QeBerParse(element, size, &e);
    p = element + e.headerLength;
    remaining = e.length;
  }
  bool AtEnd() const { return node == nullptr; }
  u16 Tag() const { return node->tag; }
  // Current element's position and size; then moves to the next.
  void Take(const u8 **start, u32 *size, const BlkBerNodeTag **taken) {
    // The size comes from the input, not from the node. p and node must advance together, or Tag
    // would describe another element than the one at p. Call this and Tag only while AtEnd is
    // false.
    BlkBerElementTag e;
    QeBerParse(p, remaining, &e);
    *start = p;
    *size = e.headerLength + e.length;
    if (taken != nullptr) *taken = node;
    p += *size;
    remaining -= *size;
    node = node->next;
  }
};

u32 ParseTbs(const u8 *tbs, u32 tbsLen, const BlkBerNodeTag *tbsNode, BlkCertInfoTag *rec) {
  RawWalk w(tbs, tbsLen, tbsNode);
  const u8 *start = nullptr;
  u32 size = 0;
  const BlkBerNodeTag *node = nullptr;
  // The version is optional, as v1 certificates leave it out. When present it must hold an
  // INTEGER, whose value isn't looked at.
  if (!w.AtEnd() && w.Tag() == 0xA0) {
    w.Take(&start, &size, &node);
    if (node->child == nullptr || node->child->tag != 2 || w.AtEnd()) return QE_ERR_INVALID_DATA;
  }
  struct Field {
    u16 tag;
    const u8 **where;
    u32 *length;
  };
  const BlkBerNodeTag *spki = nullptr;
  const u8 *ignored = nullptr;
  u32 ignoredLen = 0;
  Field fields[] = {{2, &rec->serial, &rec->serialLength},       {0x30, &ignored, &ignoredLen},
                    {0x30, &rec->issuer, &rec->issuerLength},     {0x30, &rec->validity, &rec->validityLength},
                    {0x30, &rec->subject, &rec->subjectLength},   {0x30, &ignored, &ignoredLen}};
  // spki is overwritten in each round, so after the loop it is the node of the subject's public
  // key. This holds only while that field stays last in the table.
  for (Field &f : fields) {
    if (w.AtEnd() || w.Tag() != f.tag) return QE_ERR_INVALID_DATA;
    w.Take(f.where, f.length, &spki);
  }
  u32 rc = QeDerTreeGetPublicKey(spki, &rec->key);
  if (rc != QE_OK) return rc;
  if (rec->level >= 1) {
    rec->extensions = nullptr;
    rec->extensionsLength = 0;
    // An issuerUniqueID or subjectUniqueID in between makes the extensions count as absent.
    if (!w.AtEnd() && w.Tag() == 0xA3) w.Take(&rec->extensions, &rec->extensionsLength, nullptr);
  }
  return QE_OK;
}

}  // namespace

// Without issuerKey, success means only that the certificate was parsed. With one, rec is already
// filled when the signature check fails, so callers must go by the return code and not by the
// record.
QE_API u32 QeCertParse(const u8 *cert, u32 len, const BlkAsymKeyTag *issuerKey, u32 withZa, BlkCertInfoTag *rec) {
  if (cert == nullptr || len == 0 || rec == nullptr) return QE_ERR_INVALID_PARAM;
  TreeGuard g;
  u32 rc = QeBerTreeDeflat(cert, len, &g.tree);
  if (rc != QE_OK) return rc;
  const BlkBerNodeTag *tbs = g.tree->child;
  if (g.tree->tag != 0x30 || tbs == nullptr || tbs->tag != 0x30 || tbs->next == nullptr || tbs->next->tag != 0x30) {
    return QE_ERR_INVALID_DATA;
  }
  const BlkBerNodeTag *algorithm = tbs->next;
  u32 algClass = 0, hash = 0;
  rc = QeDerGetAlgIdFromAlgSequence(algorithm, &algClass, &hash);
  if (rc != QE_OK) return rc;
  // An identifier that doesn't settle the key type leaves the choice to the issuer's key, since
  // the class is passed on to the reading of the signature below.
  if (algClass == ALG_CLASS_NONE || algClass == ALG_CLASS_EC_GENERIC) {
    algClass = issuerKey != nullptr ? issuerKey->type : ALG_CLASS_EC_GENERIC;
  }
  if (algorithm->next == nullptr) return QE_ERR_INVALID_DATA;
  // A local buffer is used because verification needs the signature even when level is below 2 and
  // the record doesn't receive it.
  u8 signature[sizeof(rec->signature)];
  u32 signatureLen = sizeof(signature);
  rc = QeDerTreeGetSignature(algorithm->next, algClass, signature, &signatureLen);
  if (rc != QE_OK) return rc;
  if (rec->level >= 2) {
    rec->signatureClass = algClass;
    rec->hash = hash;
    std::memcpy(rec->signature, signature, signatureLen);
    rec->signatureLength = signatureLen;
  }
  RawWalk top(cert, len, g.tree);
  const u8 *tbsBytes = nullptr;
  u32 tbsLen = 0;
  // The first child of the outer SEQUENCE is the tbsCertificate; its bytes are taken with their
  // header, as the signature covers both.
  top.Take(&tbsBytes, &tbsLen, nullptr);
  rc = ParseTbs(tbsBytes, tbsLen, tbs, rec);
  if (rc != QE_OK || issuerKey == nullptr) return rc;
  return VerifyCertificateSignature(issuerKey, withZa, hash, tbsBytes, tbsLen, signature, signatureLen);
}

namespace asn1 {

u32 CertGetParam(const u8 *cert, u32 len, u32 which, u8 *out, u32 *outLen) {
  if (cert == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (which > CERT_PARAM_SIGN_ALG) return QE_ERR_INVALID_PARAM;
  BlkCertInfoTag rec{};
  rec.level = 2;
  u32 rc = QeCertParse(cert, len, nullptr, 0, &rec);
  if (rc != QE_OK) return rc;
  char *text = reinterpret_cast<char *>(out);
  switch (which) {
    case CERT_PARAM_NOT_BEFORE:
      return QeCertParseValidity(rec.validity, rec.validityLength, text, outLen, nullptr, nullptr);
    case CERT_PARAM_NOT_AFTER:
      return QeCertParseValidity(rec.validity, rec.validityLength, nullptr, nullptr, text, outLen);
    default:
      return QeGetReturnData(&rec.signatureClass, sizeof(rec.signatureClass), out, outLen);
  }
}

}  // namespace asn1

QE_API u32 QeCertGetParam(const u8 *cert, u32 which, u8 *out, u32 *outLen) {
  if (cert == nullptr) return QE_ERR_INVALID_PARAM;
  // No length is passed in, so it is read from the outer header; the caller must make sure that
  // the entire element lies in readable memory.
  u32 len = QeDerGetElementLen(cert, nullptr);
  if (len == 0) return QE_ERR_INVALID_DATA;
  return asn1::CertGetParam(cert, len, which, out, outLen);
}
