// Wrapped key-pair import (entry 21): the GM wrapped-key blob, or the KSPA envelope on other tokens. The
// blob's lengths come from outside, so all arithmetic on them is 64-bit and every part is checked to lie
// within the blob before it is used.
#include <cstring>

#include "common/asn1/qe_kspa.h"
#include "common/runtime/qe_memory.h"
#include "token/shared/slot_key_records.h"
#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

// Blob layout, with little-endian integers: version (2 bytes) at 0, wrapping mechanism at 2,
// symmetric mechanism at 6, length l1 at 10, wrapped key at 14, length l2 at 14 + l1, key pair
// part at 18 + l1. The 18 fixed bytes are the 14-byte header plus the second length.
constexpr u64 kBlobHeader = 14, kBlobFixed = 18, kSm2PublicKey = 64;
constexpr u32 kEnvelopeGm = 8, kEnvelopeKspaSm2 = 0, kEnvelopeKspaRsa = 1;
constexpr u32 kWrapRsaPkcs = 1;  // CKM_RSA_PKCS

u32 Le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// An RSA-wrapped key is as long as the modulus, so its byte length picks the size code: 128 bytes
// (1024 bits) give 0, 256 give 1, and a length outside the three cases is refused.
bool RsaCode(u64 bytes, u32 *code) {
  switch (bytes) {
    case 128: *code = 0; return true;
    case 256: *code = 1; return true;
    case 512: *code = 2; return true;
    default: return false;
  }
}

// Frees the decoder's buffers on every path.
struct KspaParts {
  u8 *wrappedKey = nullptr;
  u32 wrappedKeyLen = 0;
  u8 *keyPair = nullptr;
  u32 keyPairLen = 0;
  ~KspaParts() {
    QeMemFree(reinterpret_cast<void **>(&wrappedKey));
    QeMemFree(reinterpret_cast<void **>(&keyPair));
  }
};

}  // namespace

namespace qe::pkcs11 {

// The envelope points into blob instead of copying the two parts, so blob must outlive it.
// publicKey is written only for an SM2-wrapped key.
u32 ParseGmWrappedKeyBlob(const u8 *blob, u32 len, BlkCntEnvelopeTag *envelope, BlkAsymKeyTag *publicKey,
                          bool *withPublicKey) {
  // A minimum of 19 bytes keeps the header reads inside the blob and len - kBlobFixed below from
  // wrapping.
  if (blob == nullptr || len < kBlobFixed + 1) return kRvWrappedKeyLenRange;
  if ((blob[0] | blob[1] << 8) != 1) return kRvWrappedKeyInvalid;
  const u64 l1 = Le32(blob + 10);
  // This bound must come before the second length is read: with l1 at most len - 18, the four
  // bytes at 14 + l1 still end within the blob.
  if (l1 > len - kBlobFixed) return kRvWrappedKeyLenRange;
  const u64 l2 = Le32(blob + kBlobHeader + l1);
  // Both parts must fill the blob exactly, with no trailing bytes: l1 = 256 and l2 = 100 require
  // len = 374.
  if (l1 + l2 + kBlobFixed != len) return kRvWrappedKeyLenRange;

  const u32 wrapping = Le32(blob + 2), symmetric = Le32(blob + 6);
  u32 code = 0;
  if (wrapping == kWrapRsaPkcs) {
    if (!RsaCode(l1, &code)) return kRvWrappedKeyInvalid;
  } else if (wrapping == g_ulCkmSm2Crypt) {
    code = kEnvelopeSm2Wrap;
  } else {
    return kRvWrappedKeyInvalid;
  }
  if (symmetric != g_ulCkmSm4Ecb) return kRvWrappedKeyInvalid;

  *envelope = {kEnvelopeGm, code, blob + kBlobHeader, static_cast<u32>(l1), blob + kBlobFixed + l1,
               static_cast<u32>(l2)};
  *withPublicKey = false;
  if (code == kEnvelopeSm2Wrap) {
    // The part ends with the SM2 public key, which must leave something enciphered in front of it.
    if (l2 <= kSm2PublicKey) return kRvWrappedKeyLenRange;
    // With l2 = 176 the enciphered part is 112 bytes, and x and y come from the 64 bytes after it.
    envelope->keyPairLen = static_cast<u32>(l2 - kSm2PublicKey);
    const u8 *point = envelope->keyPair + envelope->keyPairLen;
    *publicKey = BlkAsymKeyTag{};
    publicKey->type = ASYM_ALG_SM2;
    publicKey->length = 32;
    std::memcpy(publicKey->body.sm2.x, point, 32);
    std::memcpy(publicKey->body.sm2.y, point + 32, 32);
    *withPublicKey = true;
  }
  return 0;
}

}  // namespace qe::pkcs11

QE_API u32 PlatformPkcsImportKeyPairStd(u32 slot, u32, u32 cnt, u32 alg, u32 keySpec, u32 unwrapKeySpec,
                                        const u8 *blob, u32 len) {
  BlkTokenInfoTag info;
  if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
  // alg matters only on this path; the GM blob names its own mechanisms.
  if (info.tokenType != kTokenTypeGm) return PlatformPkcsImportKeyPairKSPA(cnt, alg, keySpec, unwrapKeySpec, blob, len);
  BlkCntEnvelopeTag envelope{};
  BlkAsymKeyTag publicKey{};
  bool withPublicKey = false;
  if (u32 rc = ParseGmWrappedKeyBlob(blob, len, &envelope, &publicKey, &withPublicKey); rc != 0) return rc;
  return XSlotCntEnvImportAsymKey2(cnt, keySpec, unwrapKeySpec, &envelope, withPublicKey ? &publicKey : nullptr);
}

QE_API u32 PlatformPkcsImportKeyPairKSPA(u32 cnt, u32 alg, u32 keySpec, u32 unwrapKeySpec, const u8 *blob, u32 len) {
  if (alg != 1 && alg != 2) return kRvKeyTypeInconsistent;
  u32 asymmetric = 0, symmetric = 0;
  // Declared ahead of the decoder call so that early returns free the buffers too. The envelope
  // borrows them, so the import must finish before parts goes out of scope.
  KspaParts parts;
  if (u32 rc = QeKspaEnvelopDataDecode(blob, len, &asymmetric, &symmetric, &parts.wrappedKey, &parts.wrappedKeyLen,
                                       &parts.keyPair, &parts.keyPairLen);
      rc != 0)
    return rc;
  BlkCntEnvelopeTag envelope{0, 0, parts.wrappedKey, parts.wrappedKeyLen, parts.keyPair, parts.keyPairLen};
  if (alg == 2) {
    if (asymmetric != 2) return kRvKeyTypeInconsistent;
    envelope.selector = kEnvelopeKspaSm2;
    envelope.wrapAlgorithm = kEnvelopeSm2Wrap;
  } else {
    if (asymmetric != 1 || symmetric != 4) return kRvKeyTypeInconsistent;
    envelope.selector = kEnvelopeKspaRsa;
    if (!RsaCode(parts.wrappedKeyLen, &envelope.wrapAlgorithm)) return kRvKeyTypeInconsistent;
  }
  return XSlotCntEnvImportAsymKey2(cnt, keySpec, unwrapKeySpec, &envelope, nullptr);
}
