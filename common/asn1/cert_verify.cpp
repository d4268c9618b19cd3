// Certificate signatures checked with the issuer's key through the asymmetric dispatch.
#include "common/asn1/qe_cert.h"
#include "common/crypto/qe_asym.h"
#include "common/runtime/qe_result.h"

namespace asn1 {

u32 VerifyCertificateSignature(const BlkAsymKeyTag *issuerKey, u32 withZa, u32 hash, const u8 *tbs, u32 tbsLen,
                               const u8 *signature, u32 signatureLen) {
  return QeAsymVerifySignatureMsg(issuerKey, withZa, hash, tbs, tbsLen, signature, signatureLen);
}

}  // namespace asn1
