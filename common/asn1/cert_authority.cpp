// Certificates issued by the library itself.
#include "common/asn1/qe_cert_authority.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/der_io.h"
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/qe_time.h"
#include "common/runtime/size_query.h"

using namespace asn1::der;

namespace {

// Builds and signs X.509 v3 certificates in DER, with a CA key and name kept in the process or
// supplied by the caller. QeCaSetParam stores them under g_caLock; QeCertConstruct copies them out
// under the same lock and encodes both names, and it fails until a key and a non-empty name have
// been set. QeCertConstructEx takes the issuer name from a given CA certificate instead, or makes
// a self-signed certificate. Both end in BuildCertificate, which assembles the tbsCertificate,
// signs those bytes and wraps them with the algorithm and signature.
constexpr u32 kNameDerMax = 4096;
constexpr u32 kSerialBytes = 10;  // 79 random bits: the top bit is cleared so the INTEGER stays positive

// The CA parameters: internal and locked. They last until the next QeCaSetParam replaces them, through any
// number of runtime starts and stops (each key-library call starts and stops the runtime), and are wiped
// when replaced and when the process ends.
struct CaInfo {
  BlkAsymKeyTag caKey;
  char caName[kCaNameMax + 1];
  // Zero marks the CA as not configured: the state after static initialisation, and also after an
  // empty name is set.
  u32 caNameLen;
};
struct WipedAtExit : CaInfo {
  ~WipedAtExit() { qecrypto::WipeObject(static_cast<CaInfo &>(*this)); }
};
WipedAtExit g_caInfo{};
std::mutex g_caLock;

bool Leap(u32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Picks the time type by year, as X.509 asks: 2049 gives "49..." as UTCTime (tag 0x17), 2050 gives
// "2050..." as GeneralizedTime (tag 0x18).
Bytes Time(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
  char text[32];
  if (year >= 1950 && year <= 2049) {
    std::snprintf(text, sizeof(text), "%02u%02u%02u%02u%02u%02uZ", year % 100, month, day, hour, minute, second);
    return Tlv(0x17, reinterpret_cast<const u8 *>(text), u32(std::strlen(text)));
  }
  std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02uZ", year, month, day, hour, minute, second);
  return Tlv(0x18, reinterpret_cast<const u8 *>(text), u32(std::strlen(text)));
}

// keyUsage BIT STRING contents in minimal DER: unused bits after the last set bit, as X.690 requires.
// A CA certificate also gets keyCertSign, without which verifiers refuse it as the issuer of a chain.
Bytes KeyUsage(u32 usage, bool certSign) {
  u8 bits;
  // Bit 0 of the BIT STRING is the top bit of the octet: 0xC0 is digitalSignature and
  // nonRepudiation, 0x38 is keyEncipherment, dataEncipherment and keyAgreement. Another usage
  // value is not refused but gets all five.
  switch (usage) {
    case CERT_USAGE_ENCRYPTION: bits = 0x38; break;
    case CERT_USAGE_SIGNATURE: bits = 0xC0; break;
    default: bits = 0xF8; break;
  }
  if (certSign) bits |= 0x04;
  // Counts the trailing zero bits: 0xC0 gives 6, so the contents are 06 C0; with keyCertSign
  // added, 0xC4 gives 2.
  u8 unused = 0;
  while (unused < 7 && (bits & (1u << unused)) == 0) ++unused;
  const u8 value[2] = {unused, bits};
  Bytes oid = Oid("2.5.29.15"), ext = Tlv(0x04, Tlv(0x03, value, 2));
  return Seq({&oid, &ext});
}

// basicConstraints, critical, cA TRUE without a path length: what makes a self-signed certificate an issuer.
Bytes CaBasicConstraints() {
  const u8 yes = 0xFF;
  Bytes oid = Oid("2.5.29.19"), critical = Tlv(0x01, &yes, 1), ca = Tlv(0x01, &yes, 1);
  Bytes value = Tlv(0x04, Seq({&ca}));
  return Seq({&oid, &critical, &value});
}

u32 SignatureAlgorithm(u32 caType, Bytes &alg, u32 &hash) {
  if (caType == ASYM_ALG_SM2) {
    alg = AlgId("1.2.156.10197.1.501", true);
    hash = HASH_ALG_SM3;
  } else if (caType == ASYM_ALG_RSA) {
    alg = AlgId("1.2.840.113549.1.1.11", true);
    hash = HASH_ALG_SHA256;
  } else if (asn1::IsCurveType(caType)) {
    alg = AlgId("1.2.840.10045.4.3.2", false);  // ECDSA identifiers carry no parameters
    hash = HASH_ALG_SHA256;
  } else {
    return QE_ERR_INVALID_PARAM;
  }
  return QE_OK;
}

// Yields two forms of the key: spki for the certificate, and keyBits, the key bytes without BIT
// STRING header and unused-bits octet, from which the subject key identifier is hashed.
u32 SubjectPublicKeyInfo(const BlkAsymKeyTag &key, Bytes &spki, Bytes &keyBits) {
  BlkBerNodeTag *alg = nullptr, *pub = nullptr;
  u32 rc = QeDerTreeNewSignOid(key.type, 0, &alg);
  if (rc == QE_OK) rc = QeDerTreeNewPubKey(&key, &pub);
  // Flattening and freeing come before the rc check, so that the algorithm tree is released even
  // when building the key tree failed.
  Bytes algDer = FlatOf(alg), pubDer = FlatOf(pub);
  QeBerTreeFree(alg);
  QeBerTreeFree(pub);
  if (rc != QE_OK) return rc;
  if (algDer.empty() || pubDer.empty()) return QE_ERR_INVALID_PARAM;
  Bytes bitString;
  // The RSA key arrives as bare DER and still needs its BIT STRING wrapper; for other types the
  // flattened tree must already be a BIT STRING with at least one key byte after the unused-bits
  // octet.
  if (key.type == ASYM_ALG_RSA) {
    keyBits = pubDer;
    Bytes content(1, 0);
    content.insert(content.end(), pubDer.begin(), pubDer.end());
    bitString = Tlv(0x03, content);
  } else {
    Element e;
    if (!ReadOne(pubDer.data(), u32(pubDer.size()), e) || e.tag != 0x03 || e.length < 2) return QE_ERR_INVALID_DATA;
    keyBits.assign(e.value + 1, e.value + e.length);
    bitString = pubDer;
  }
  spki = Seq({&algDer, &bitString});
  return QE_OK;
}

// The issuer is copied byte for byte, because verifiers match it against the subject of the CA
// certificate. For a self-signed certificate the caller passes the same key and name twice. A null
// out is refused, so the size can't be asked for that way.
u32 BuildCertificate(const BlkAsymKeyTag *caKey, const BlkAsymKeyTag *subjectKey, const u8 *issuer, u32 issuerLen,
                     const u8 *subject, u32 subjectLen, u32 usage, bool caCertificate, u8 *out, u32 *outLen) {
  if (caKey == nullptr || out == nullptr || outLen == nullptr || subject == nullptr || subjectLen == 0 ||
      subjectKey == nullptr || issuer == nullptr || issuerLen == 0 || caKey->type == 0)
    return QE_ERR_INVALID_PARAM;
  Element issuerEl, subjectEl;
  if (!ReadOne(issuer, issuerLen, issuerEl) || issuerEl.tag != 0x30) return QE_ERR_INVALID_DATA;
  if (!ReadOne(subject, subjectLen, subjectEl) || subjectEl.tag != 0x30) return QE_ERR_INVALID_DATA;
  // A certificate is issued only with a subject that the library itself can read back (texts of their
  // declared kinds, UTF-8 that is valid), so no issued certificate is one that its own parser refuses.
  u32 subjectTextLen = 0;
  // Only the length of the text is asked for; the parse itself is the check. A Name without
  // attributes fails here too, since NameText refuses an empty SEQUENCE.
  if (u32 rc = QeCertParseDn(subjectEl.whole, subjectEl.wholeLength, nullptr, &subjectTextLen); rc != QE_OK)
    return rc;
  Bytes sigAlg;
  u32 hash = 0;
  u32 rc = SignatureAlgorithm(caKey->type, sigAlg, hash);
  if (rc != QE_OK) return rc;

  u8 serialBytes[kSerialBytes];
  rc = QeGetRand(serialBytes, sizeof(serialBytes));
  if (rc != QE_OK) return rc;
  serialBytes[0] = u8((serialBytes[0] & 0x7F) | 0x40);  // positive and always of full length
  Bytes serial = UintBytes(serialBytes, sizeof(serialBytes));

  BlkSysTimeTag now{};
  rc = QeTimeGm(&now);
  if (rc != QE_OK) return rc;
  Bytes notBefore, notAfter;
  asn1::CertValidity(now.year, now.month, now.day, now.hour, now.minute, now.second, notBefore, notAfter);
  Bytes validity = Seq({&notBefore, &notAfter});

  Bytes spki, keyBits;
  rc = SubjectPublicKeyInfo(*subjectKey, spki, keyBits);
  if (rc != QE_OK) return rc;
  u8 ski[20];
  if (qecrypto::HashBytes(HASH_ALG_SHA1, keyBits.data(), keyBits.size(), ski) != 20) return QE_ERR_INVALID_DATA;
  Bytes skiOid = Oid("2.5.29.14"), skiValue = Tlv(0x04, Tlv(0x04, ski, 20));
  Bytes skiExt = Seq({&skiOid, &skiValue});
  Bytes keyUsage = KeyUsage(usage, caCertificate);
  Bytes extensions;
  if (caCertificate) {
    Bytes basicConstraints = CaBasicConstraints();
    extensions = Tlv(0xA3, Seq({&keyUsage, &skiExt, &basicConstraints}));
  } else {
    extensions = Tlv(0xA3, Seq({&keyUsage, &skiExt}));
  }

  Bytes version = Tlv(0xA0, Uint(2));
  Bytes issuerDer(issuerEl.whole, issuerEl.whole + issuerEl.wholeLength);
  Bytes subjectDer(subjectEl.whole, subjectEl.whole + subjectEl.wholeLength);
  Bytes tbs = Seq({&version, &serial, &sigAlg, &issuerDer, &validity, &subjectDer, &spki, &extensions});

  u8 sig[4096];
  u32 sigLen = sizeof(sig);
  // The signature covers exactly the bytes that are embedded in cert below, so tbs must not change
  // or be encoded anew after this.
  rc = QeAsymSignMsg(caKey, hash, tbs.data(), u32(tbs.size()), sig, &sigLen);
  if (rc != QE_OK) return rc;
  Bytes sigValue;
  if (caKey->type == ASYM_ALG_RSA) {
    sigValue.assign(sig, sig + sigLen);
  } else {
    u8 der[528];
    u32 derLen = sizeof(der);
    rc = QeDerEncodeEccSignature(sig, sigLen, der, &derLen);
    if (rc != QE_OK) return rc;
    sigValue.assign(der, der + derLen);
  }
  Bytes bitContent(1, 0);
  bitContent.insert(bitContent.end(), sigValue.begin(), sigValue.end());
  Bytes sigBits = Tlv(0x03, bitContent);
  Bytes cert = Seq({&tbs, &sigAlg, &sigBits});
  return QeGetReturnData(cert.data(), u32(cert.size()), out, outLen);
}

}  // namespace

namespace asn1 {

void CertValidity(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second, std::vector<u8> &notBefore,
                  std::vector<u8> &notAfter) {
  notBefore = Time(year, month, day, hour, minute, second);
  // Validity runs for 30 years. A start on 29 February 2024 would end on 29 February 2054, a day
  // that doesn't exist, so it ends on 1 March 2054, written as GeneralizedTime although the start
  // is UTCTime.
  u32 endYear = year + 30, endMonth = month, endDay = day;
  if (month == 2 && day == 29 && !Leap(endYear)) {
    endMonth = 3;
    endDay = 1;
  }
  notAfter = Time(endYear, endMonth, endDay, hour, minute, second);
}

}  // namespace asn1

QE_API u32 QeCaSetParam(const BlkAsymKeyTag *caKey, const char *caName, u32 maxLen) {
  if (caKey == nullptr || caName == nullptr) return QE_ERR_INVALID_PARAM;
  // maxLen bounds the read, so a name that fills it needs no terminator. A name that is too long
  // is refused before anything is wiped, which leaves the previous parameters in place.
  size_t len = strnlen(caName, maxLen);
  if (len > kCaNameMax) return QE_ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_caLock);
  // The whole old record is wiped first, as a shorter new name would leave the tail of the old one
  // behind.
  qecrypto::WipeObject(static_cast<CaInfo &>(g_caInfo));
  std::memcpy(&g_caInfo.caKey, caKey, sizeof(*caKey));
  std::memcpy(g_caInfo.caName, caName, len);
  g_caInfo.caName[len] = 0;
  g_caInfo.caNameLen = u32(len);
  return QE_OK;
}

QE_API u32 QeCertConstruct(const BlkAsymKeyTag *subjectKey, const char *subjectName, const void *, u32 usage, u8 *out,
                           u32 *outLen) {
  if (subjectName == nullptr) return QE_ERR_INVALID_PARAM;
  BlkAsymKeyTag caKey;
  char caName[kCaNameMax + 1];
  {
    // The parameters are copied out so that encoding and signing run without the lock, and a
    // concurrent QeCaSetParam can't change the key or name halfway through.
    std::lock_guard<std::mutex> lock(g_caLock);
    if (g_caInfo.caNameLen == 0 || g_caInfo.caNameLen != std::strlen(g_caInfo.caName) || g_caInfo.caKey.type == 0)
      return QE_ERR_CA_NOT_CONFIGURED;
    std::memcpy(&caKey, &g_caInfo.caKey, sizeof(caKey));
    std::memcpy(caName, g_caInfo.caName, sizeof(caName));
  }
  u8 issuer[kNameDerMax], subject[kNameDerMax];
  u32 issuerLen = sizeof(issuer), subjectLen = sizeof(subject);
  u32 rc = QeCertEncodeDn(caName, issuer, &issuerLen);
  if (rc == QE_OK) rc = QeCertEncodeDn(subjectName, subject, &subjectLen);
  if (rc == QE_OK)
    rc = BuildCertificate(&caKey, subjectKey, issuer, issuerLen, subject, subjectLen, usage, false, out, outLen);
  // Error codes from the calls above are carried in rc instead of returned at once, so the local
  // copy of the CA key is wiped after them too.
  qecrypto::WipeObject(caKey);
  return rc;
}

QE_API u32 QeCertConstructEx(const BlkAsymKeyTag *caKey, const u8 *caCert, u32 caCertLen,
                             const BlkAsymKeyTag *subjectKey, const u8 *subjectName, u32 subjectNameLen, u32 usage,
                             u8 *out, u32 *outLen) {
  // A self-signed certificate is the CA's own: it is marked as one so chains issued under it verify.
  if (caKey == nullptr && caCert == nullptr && caCertLen == 0)
    return BuildCertificate(subjectKey, subjectKey, subjectName, subjectNameLen, subjectName, subjectNameLen, usage,
                            true, out, outLen);
  // A CA key without a CA certificate is refused here; a certificate without a key is parsed first
  // and then refused by BuildCertificate.
  if (caCert == nullptr || caCertLen == 0) return QE_ERR_INVALID_PARAM;
  BlkCertInfoTag info{};
  info.level = 2;
  u32 rc = QeCertParse(caCert, caCertLen, nullptr, 0, &info);
  if (rc != QE_OK) return rc;
  return BuildCertificate(caKey, subjectKey, info.subject, info.subjectLength, subjectName, subjectNameLen, usage, false,
                          out, outLen);
}
