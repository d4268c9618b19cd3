// A software certificate authority: X.509 v3 certificates with a 30-year validity, a random serial number,
// a keyUsage from three presets and a subjectKeyIdentifier, signed with SM3 (SM2 keys) or SHA-256. A self-signed
// certificate is the CA's own: it also carries a critical basicConstraints with cA TRUE and keyCertSign, so
// certificates issued under it verify as a chain.
// The CA key set by QeCaSetParam stays inside the library, guarded by a lock, until the next call replaces
// it (runtime stops leave it); it is wiped when replaced and when the process ends.
#pragma once

#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Longest CA name text QeCaSetParam takes (its storage keeps a terminating NUL).
constexpr u32 kCaNameMax = 255;

enum EnCertUsage : u32 {
  CERT_USAGE_ENCRYPTION = 1,  // keyEncipherment, dataEncipherment, keyAgreement
  CERT_USAGE_SIGNATURE = 2,   // digitalSignature, nonRepudiation
  CERT_USAGE_BOTH = 3,        // all five
};

QE_API u32 QeCaSetParam(const BlkAsymKeyTag *caKey, const char *caName, u32 maxLen);
QE_API u32 QeCertConstruct(const BlkAsymKeyTag *subjectKey, const char *subjectName, const void *unused, u32 usage,
                           u8 *out, u32 *outLen);
QE_API u32 QeCertConstructEx(const BlkAsymKeyTag *caKey, const u8 *caCert, u32 caCertLen,
                             const BlkAsymKeyTag *subjectKey, const u8 *subjectName, u32 subjectNameLen, u32 usage,
                             u8 *out, u32 *outLen);

namespace asn1 {

// Validity times of a certificate issued at the given UTC time: 30 years later, 29 February becoming 1 March
// when that year has none. Each time is UTCTime through 2049 and GeneralizedTime from 2050. Outputs are the
// DER elements.
void CertValidity(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second, std::vector<u8> &notBefore,
                  std::vector<u8> &notAfter);

}  // namespace asn1
