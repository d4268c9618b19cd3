// X.509 certificates: a flat record pointing into the caller's bytes, optional signature verification,
// names as one-line text and back, validity times as local 14-digit text, serial numbers and key usage.
#pragma once

#include "common/asn1/qe_ber.h"
#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Filled by QeCertParse. The caller zero-fills it and sets level; pointers point at the tag byte of their
// element inside the caller's certificate and stay valid only as long as that buffer; lengths are whole
// element lengths.
struct BlkCertInfoTag {
  u32 level;  // 0 basic fields, 1 also extensions, 2 also the signature fields
  const u8 *issuer;
  u32 issuerLength;
  const u8 *subject;
  u32 subjectLength;
  const u8 *serial;
  u32 serialLength;
  const u8 *validity;
  u32 validityLength;
  BlkAsymKeyTag key;
  const u8 *extensions;  // the [3] element, NULL when absent
  u32 extensionsLength;
  u32 signatureClass;
  u32 hash;  // 0 when the signature algorithm names no hash
  u8 signature[512];
  u32 signatureLength;
};

enum EN_CERT_PARAM : u32 {
  CERT_PARAM_NOT_BEFORE = 0,
  CERT_PARAM_NOT_AFTER = 1,
  CERT_PARAM_SIGN_ALG = 2,
};

// Name texts: NAME=value joined by "," in DER order. Values stand as they are, neither escaped nor quoted
// (only a NUL, which would end the text, is written as \00); QeCertEncodeDn reads them the same way, each
// value running to the next comma, so a backslash is a character of the value.
QE_API u32 QeCertParse(const u8 *cert, u32 len, const BlkAsymKeyTag *issuerKey, u32 withZa, BlkCertInfoTag *rec);
// The certificate's length is taken from its own header: use it only on a complete certificate.
QE_API u32 QeCertGetParam(const u8 *cert, u32 which, u8 *out, u32 *outLen);
QE_API u32 QeCertParseDn(const u8 *name, u32 len, char *out, u32 *outLen);
QE_API u32 QeCertEncodeDn(const char *text, u8 *out, u32 *outLen);
QE_API u32 QeCertParseValidity(const u8 *validity, u32 len, char *notBefore, u32 *nbLen, char *notAfter,
                               u32 *naLen);
QE_API u32 QeCertParseSn(const u8 *serial, u32 len, u8 *out, u32 *outLen);
QE_API u32 QeCertParseKeyUsage(const u8 *extensions, u32 len, u32 *usage);
QE_API u32 X509ParseTime(const BlkBerNodeTag *element, char *out, u32 *outLen);
QE_API u32 QeDerTreeGetDnFromSubject(const BlkBerNodeTag *node, char *out, u32 *outLen);
QE_API u32 QeDerTreeNewSubjectSequence(const char *text, u32 len, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewSubject(const char *attrName, u32 valueLen, const u8 *value, BlkBerNodeTag **node);
QE_API u32 QeDerTreeGetKeyUsage(const BlkBerNodeTag *node, u32 *usage);

namespace asn1 {

// QeCertGetParam over a certificate of known length (what code of this library uses).
u32 CertGetParam(const u8 *cert, u32 len, u32 which, u8 *out, u32 *outLen);
// Verifies signature over tbs with the issuer's key (Za in front for SM2 with SM3 when withZa is set).
u32 VerifyCertificateSignature(const BlkAsymKeyTag *issuerKey, u32 withZa, u32 hash, const u8 *tbs, u32 tbsLen,
                               const u8 *signature, u32 signatureLen);

}  // namespace asn1
