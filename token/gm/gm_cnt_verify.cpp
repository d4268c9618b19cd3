// Signature verification of the GM family on the host (no card access): a first-generation signature over a
// digest the caller hashed, or a second-generation one whose hash is finished here from the slot layer's
// signing record (a chaining value to resume, or the SM2 Za to hash first).
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_variants.h"
#include "token/gm/gm_keys.h"
#include "token/gm/gm_result.h"

namespace {

constexpr u32 kSm2Half = 32;

// HASH_ALG_EXTERNAL: the card signs an outside value as it stands, right-aligned in zero bytes to the modulus
// length, and other signers put it in a PKCS#1 type 1 block. The whole block is checked in either form: only
// zero bytes, or the type, padding and separator, in front of the value. Checking the value's tail alone would
// take any signature whose opened block happens to end in it.
u32 VerifyRawBlock(const BlkAsymKeyTag &key, const u8 *data, u32 len, const u8 *sig, u32 sigLen) {
  const u32 m = key.length;
  if (len == 0 || m != sigLen || m > 512 || len > m) return QE_ERR_VERIFY;
  u8 block[512];
  if (QeRsaEnc(static_cast<u16>(m), key.body.rsa.n, key.body.rsa.e, key.body.rsa.eLen, sig, block) != 0)
    return QE_ERR_VERIFY;
  const u32 front = m - len;
  bool zeros = true;
  for (u32 i = 0; zeros && i < front; ++i) zeros = block[i] == 0x00;
  bool padded = u64{len} + 11 <= m && block[0] == 0x00 && block[1] == 0x01 && block[front - 1] == 0x00;
  for (u32 i = 2; padded && i < front - 1; ++i) padded = block[i] == 0xFF;
  const bool ok = (zeros || padded) && std::memcmp(block + front, data, len) == 0;
  QeMemSafeClear(block, sizeof block);
  return ok ? 0u : QE_ERR_VERIFY;
}

}  // namespace

QE_API u32 GMCntVerifySig1G(u32, const BlkAsymKeyTag *key, u32 hashId, const u8 *data, u32 len, const u8 *sig,
                            u32 sigLen) {
  if (key == nullptr || sig == nullptr || (data == nullptr && len != 0)) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_RSA) {
    if (hashId == HASH_ALG_EXTERNAL) return VerifyRawBlock(*key, data, len, sig, sigLen);
    return QeRsaVerify(static_cast<u16>(key->length), key->body.rsa.n, key->body.rsa.e, key->body.rsa.eLen, data, len,
                       sig, sigLen);
  }
  if (key->type == ASYM_ALG_SM2) {
    if (len != kSm2Half || sigLen != 2 * kSm2Half) return QE_ERR_VERIFY;
    return QeSm2Verify(key->body.sm2.x, key->body.sm2.y, data, sig, sig + kSm2Half);
  }
  return GM_ERR_NOT_SUPPORTED;
}

// record: the slot layer's signing record (the layout of BlkSign2GRequestTag up to the data still to hash).
QE_API u32 GMCntVerifySig2G(u32, const BlkAsymKeyTag *key, const void *record, const u8 *sig, u32 sigLen) {
  if (key == nullptr || record == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  const auto *r = static_cast<const BlkSign2GRequestTag *>(record);
  if (key->type == ASYM_ALG_SM2) {
    if (sigLen != 2 * key->length || key->length != kSm2Half) return QE_ERR_VERIFY;
    u8 digest[64];
    u32 digestLen = 0;
    if (u32 rc = qe::fat::RequestDigest(key, r, digest, &digestLen); rc != 0) return rc;
    if (digestLen != kSm2Half) return GM_ERR_PARAM;
    return QeSm2Verify(key->body.sm2.x, key->body.sm2.y, digest, sig, sig + kSm2Half);
  }
  if (key->type == ASYM_ALG_RSA) {
    if (key->length != sigLen) return QE_ERR_VERIFY;
    u8 input[128];
    u32 inputLen = 0;
    if (u32 rc = qe::fat::RequestDigestInfo(key, r, input, &inputLen); rc != 0) return rc;
    return QeRsaVerify(static_cast<u16>(sigLen), key->body.rsa.n, key->body.rsa.e, key->body.rsa.eLen, input, inputLen,
                       sig, sigLen);
  }
  return GM_ERR_NOT_SUPPORTED;
}

QE_API u32 GMCntReadKeyUsage(u32, u32, u32, u32 keySpec, u32 *usage) {
  if (usage == nullptr) return QE_ERR_INVALID_PARAM;
  *usage = keySpec == 2 ? 1u : 4u;
  return 0;
}
