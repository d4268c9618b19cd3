// Verification of a second-generation signature on the host: the digest of the request (continuing an
// intermediate value, or hashing the SM2 Za first) checked with the RSA or SM2 public key.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_result.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_variants.h"

namespace {
// A request whose count holds this value carries no intermediate value, so hashing starts from the
// beginning. Any other count, 0 included, goes to QeHashSetMidValue together with midValue.
constexpr u32 kNoMidValue = 0xFFFFFFFFu;
}  // namespace

// The request's digest; *len is its length.
u32 qe::fat::RequestDigest(const BlkAsymKeyTag *key, const BlkSign2GRequestTag *r, u8 digest[64], u32 *len) {
  // The bound on userIdLen keeps the later copy into id inside its array. Null data is accepted
  // only with a length of 0, and the update step is then skipped.
  if ((r->data == nullptr && r->dataLen != 0) || r->midLen > sizeof r->midValue || r->userIdLen > sizeof r->userId)
    return QE_ERR_INVALID_PARAM;
  tinyHash_st *h = nullptr;
  if (u32 rc = QeHashInit(&h, nullptr, r->hashAlg); rc != 0) return rc;
  u32 rc = 0;
  if (r->count == kNoMidValue) {
    // Za is hashed only when the message starts here. A continued hash gets none, because the
    // count branch never reaches this step.
    if (key->type == ASYM_ALG_SM2 && r->zaFlag == 1) {
      // One byte longer than userId and zero-filled, so an ID that uses the full field still ends
      // in a zero; QeSm2GetZa receives no length.
      char id[sizeof r->userId + 1] = {};
      std::memcpy(id, r->userId, r->userIdLen);
      u8 za[32];
      rc = QeSm2GetZa(id, key->body.sm2.x, key->body.sm2.y, za);
      if (rc == 0) rc = QeHashUpdate(h, za, sizeof za);
    }
  } else {
    rc = QeHashSetMidValue(h, r->midValue, r->count);
  }
  // From here each step runs only while rc is 0, and nothing returns early, so the hash object
  // reaches QeHashRelease on every path.
  if (rc == 0 && r->dataLen != 0) rc = QeHashUpdate(h, r->data, r->dataLen);
  u32 digestLen = 0;
  u32 block = 0, mid = 0;
  if (rc == 0) rc = QeHashGetInfo(h, &block, &mid, &digestLen);
  // Checked before QeHashFinal writes, since the caller's digest array has 64 bytes.
  if (rc == 0 && digestLen > 64) rc = QE_ERR_INVALID_PARAM;
  if (rc == 0) rc = QeHashFinal(h, digest);
  QeHashRelease(h);
  *len = digestLen;
  return rc;
}

using qe::fat::RequestDigest;

u32 qe::fat::RequestDigestInfo(const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, u8 out[128], u32 *len) {
  const u32 prefixLen = QeHashGetOid(request->hashAlg, out);
  // At most 64 bytes of prefix and 64 of digest fit the 128 bytes of out. A prefix of 19 bytes and
  // a digest of 32, for example, give a length of 51.
  if (prefixLen == 0 || prefixLen > 64) return QE_ERR_INVALID_PARAM;
  u32 digestLen = 0;
  if (u32 rc = RequestDigest(key, request, out + prefixLen, &digestLen); rc != 0) return rc;
  *len = prefixLen + digestLen;
  return 0;
}

QE_API u32 PlatformVerify2GRsaPkcs1_5(u32, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request,
                                      const u8 *sig, u32 sigLen) {
  if (key == nullptr || request == nullptr || sig == nullptr || key->type != ASYM_ALG_RSA) return QE_ERR_INVALID_PARAM;
  // A signature of the wrong length counts as a failed verification, not as a bad parameter.
  if (sigLen != key->length) return QE_ERR_VERIFY;
  u8 input[128];
  u32 inputLen = 0;
  if (u32 rc = qe::fat::RequestDigestInfo(key, request, input, &inputLen); rc != 0) return rc;
  return QeRsaVerify(static_cast<u16>(key->length), key->body.rsa.n, key->body.rsa.e, key->body.rsa.eLen, input,
                     inputLen, sig, sigLen);
}

QE_API u32 PlatformVerify2GSm2(u32, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, const u8 *sig,
                               u32 sigLen) {
  if (key == nullptr || request == nullptr || sig == nullptr || key->type != ASYM_ALG_SM2) return QE_ERR_INVALID_PARAM;
  if (sigLen != 64) return QE_ERR_VERIFY;
  u8 digest[64];
  u32 digestLen = 0;
  if (u32 rc = RequestDigest(key, request, digest, &digestLen); rc != 0) return rc;
  // QeSm2Verify takes no digest length, so a hash algorithm with another output size has to be
  // refused here.
  if (digestLen != 32) return QE_ERR_INVALID_PARAM;
  return QeSm2Verify(key->body.sm2.x, key->body.sm2.y, digest, sig, sig + 32);
}
