// RSA and SM2 operations on keys the caller holds, done by the library's own crypto. A valid device handle is
// required (and released again); the token is not used.
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"

using namespace qe::skf;

namespace {

// The callers rely on this check: with 1024 or 2048 bits the byte length is 128 or 256, so halves
// come out even and the narrowing to u16 loses nothing.
bool RsaBits(u32 bits) { return bits == 1024 || bits == 2048; }

// Numbers sit right-aligned in the fixed-size blob fields, with unused bytes in front. In a
// 256-byte field with n = 128 the result points at byte 128. n must not exceed N, or the pointer
// falls before the field.
template <size_t N>
const u8 *Tail(const u8 (&field)[N], u32 n) {
  return field + N - n;
}

// Looks the device up just to prove the handle: the node is dropped on return, and callers get the
// result code alone.
u32 ResolveDevice(SkfCall &call, DEVHANDLE hDev) {
  std::shared_ptr<BlkSkfDevNodeTag> dev;
  return SkfGetDevInfoEx(SkfHandleValue(hDev), true, 0xFFFFFFFF, &dev, call.lockWord());
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob) {
  return SkfRun("QeSKF_GenExtRSAKey", [&](SkfCall &call) -> u32 {
    if (!RsaBits(ulBitsLen) || pBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (u32 rc = ResolveDevice(call, hDev); rc != 0) return rc;
    // A 1024-bit key fills just the end of each field, so the clearing is what makes the leading
    // bytes zero. It also means a failed generation leaves none of the blob's former content.
    std::memset(pBlob, 0, sizeof *pBlob);
    pBlob->AlgID = kSkfFamilyRsa;
    pBlob->BitLen = ulBitsLen;
    // For 2048 bits L is 256 and half is 128; the primes, their exponents and the coefficient are
    // each half as long as the modulus.
    const u32 L = ulBitsLen / 8, half = L / 2;
    auto at = [](u8 *field, size_t size, u32 n) { return field + size - n; };
    return QeRsaGen(ulBitsLen, at(pBlob->Modulus, sizeof pBlob->Modulus, L), pBlob->PublicExponent,
                    at(pBlob->PrivateExponent, sizeof pBlob->PrivateExponent, L),
                    at(pBlob->Prime1, sizeof pBlob->Prime1, half), at(pBlob->Prime2, sizeof pBlob->Prime2, half),
                    at(pBlob->Prime1Exponent, sizeof pBlob->Prime1Exponent, half),
                    at(pBlob->Prime2Exponent, sizeof pBlob->Prime2Exponent, half),
                    at(pBlob->Coefficient, sizeof pBlob->Coefficient, half));
  });
}

QE_API ULONG QeSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                         ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  // The input must be exactly as long as the modulus, 128 or 256 bytes, because no padding is
  // added here. BitLen is read after the null test, so the order of the conditions matters.
  if (pRSAPubKeyBlob == nullptr || !RsaBits(pRSAPubKeyBlob->BitLen) || pbInput == nullptr || pulOutputLen == nullptr ||
      ulInputLen != pRSAPubKeyBlob->BitLen / 8)
    return SAR_INVALIDPARAMERR;
  // The size query is answered before SkfRun, without looking up the device handle.
  if (pbOutput == nullptr) {
    *pulOutputLen = ulInputLen;
    return SAR_OK;
  }
  if (*pulOutputLen < ulInputLen) return SAR_INVALIDPARAMERR;
  return SkfRun("QeSKF_ExtRSAPubKeyOperation", [&](SkfCall &call) -> u32 {
    if (u32 rc = ResolveDevice(call, hDev); rc != 0) return rc;
    // The output length is written after success, so a failed operation leaves the caller's value
    // as it was.
    if (u32 rc = QeRsaEnc(static_cast<u16>(ulInputLen), Tail(pRSAPubKeyBlob->Modulus, ulInputLen),
                          pRSAPubKeyBlob->PublicExponent, sizeof pRSAPubKeyBlob->PublicExponent, pbInput, pbOutput);
        rc != 0)
      return rc;
    *pulOutputLen = ulInputLen;
    return 0u;
  });
}

QE_API ULONG QeSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                         ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  if (pRSAPriKeyBlob == nullptr || !RsaBits(pRSAPriKeyBlob->BitLen) || pbInput == nullptr || pulOutputLen == nullptr ||
      ulInputLen != pRSAPriKeyBlob->BitLen / 8)
    return SAR_INVALIDPARAMERR;
  if (pbOutput == nullptr) {
    *pulOutputLen = ulInputLen;
    return SAR_OK;
  }
  if (*pulOutputLen < ulInputLen) return SAR_INVALIDPARAMERR;
  return SkfRun("QeSKF_ExtRSAPriKeyOperation", [&](SkfCall &call) -> u32 {
    if (u32 rc = ResolveDevice(call, hDev); rc != 0) return rc;
    // The private operation works from the two primes and their CRT values, each half the modulus
    // long (64 bytes for 1024 bits). The modulus and the private exponent of the blob are not
    // used.
    const u32 half = ulInputLen / 2;
    const RSAPRIVATEKEYBLOB &k = *pRSAPriKeyBlob;
    if (u32 rc = QeRsaDec(static_cast<u16>(ulInputLen), Tail(k.Prime1, half), Tail(k.Prime2, half),
                          Tail(k.Prime1Exponent, half), Tail(k.Prime2Exponent, half), Tail(k.Coefficient, half),
                          pbInput, pbOutput);
        rc != 0)
      return rc;
    *pulOutputLen = ulInputLen;
    return 0u;
  });
}

QE_API ULONG QeSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, ECCCIPHERBLOB *pCipherText,
                                 BYTE *pbPlainText, ULONG *pulPlainTextLen) {
  return SkfRun("QeSKF_ExtECCDecrypt", [&](SkfCall &call) -> u32 {
    // The handle is resolved before the arguments are checked, so a bad handle is reported ahead
    // of a bad parameter, unlike in the RSA calls.
    if (u32 rc = ResolveDevice(call, hDev); rc != 0) return rc;
    if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr ||
        pECCPriKeyBlob->BitLen != 8 * kSm2Bytes)
      return SAR_INVALIDPARAMERR;
    const u32 cipherLen = pCipherText->CipherLen;
    // SM2 plain text is as long as the enciphered text, so CipherLen is the exact answer to a size
    // query.
    if (pbPlainText == nullptr) {
      *pulPlainTextLen = cipherLen;
      return 0u;
    }
    if (*pulPlainTextLen < cipherLen) return SAR_INVALIDPARAMERR;
    // CipherLen comes from the caller; it is widened to u64 first so that the addition cannot wrap
    // in 32 bits.
    std::vector<u8> token(u64{cipherLen} + 96);
    u32 tokenLen = static_cast<u32>(token.size());
    if (u32 rc = SkfEccCipher2SlotSm2Cipher(pCipherText, u64{164} + cipherLen, token.data(), &tokenLen); rc != 0)
      return rc;
    // The decryption gets the caller's room through a local, and the caller's length changes on
    // success alone.
    u32 outLen = *pulPlainTextLen;
    if (u32 rc = QeSm2Dec(Tail(pECCPriKeyBlob->PrivateKey, kSm2Bytes), token.data(), tokenLen, pbPlainText, &outLen);
        rc != 0)
      return rc;
    *pulPlainTextLen = outLen;
    return 0u;
  });
}

QE_API ULONG QeSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                              ECCSIGNATUREBLOB *pSignature) {
  return SkfRun("QeSKF_ExtECCSign", [&](SkfCall &call) -> u32 {
    if (u32 rc = ResolveDevice(call, hDev); rc != 0) return rc;
    // The digest (Za already in) is exactly 32 bytes: a shorter one would be read past its end.
    if (pECCPriKeyBlob == nullptr || pSignature == nullptr || pbData == nullptr || ulDataLen != kSm2Bytes ||
        pECCPriKeyBlob->BitLen != 8 * kSm2Bytes)
      return SAR_INVALIDPARAMERR;
    // Holds r in bytes 0 to 31 and s in bytes 32 to 63, the raw form that EccSignatureFromRaw
    // turns into the blob.
    u8 rs[64];
    if (u32 rc = QeSm2Sign(Tail(pECCPriKeyBlob->PrivateKey, kSm2Bytes), pbData, rs, rs + kSm2Bytes); rc != 0) return rc;
    EccSignatureFromRaw(rs, pSignature);
    return 0u;
  });
}

QE_API ULONG QeSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                                ECCSIGNATUREBLOB *pSignature) {
  return SkfRun("QeSKF_ExtECCVerify", [&](SkfCall &call) -> u32 {
    if (u32 rc = ResolveDevice(call, hDev); rc != 0) return rc;
    if (pECCPubKeyBlob == nullptr || pSignature == nullptr || pbData == nullptr || ulDataLen != kSm2Bytes ||
        pECCPubKeyBlob->BitLen != 8 * kSm2Bytes)
      return SAR_INVALIDPARAMERR;
    u8 rs[64];
    // The reverse of the conversion in QeSKF_ExtECCSign: r and s are brought back side by side
    // before the check.
    RawFromEccSignature(*pSignature, rs);
    // Whatever nonzero result the check gives becomes one code, so callers cannot tell a wrong
    // signature from another failure of the check.
    if (QeSm2Verify(Tail(pECCPubKeyBlob->XCoordinate, kSm2Bytes), Tail(pECCPubKeyBlob->YCoordinate, kSm2Bytes), pbData,
                    rs, rs + kSm2Bytes) != 0)
      return 0x0A100010u;
    return 0u;
  });
}

}  // extern "C"
