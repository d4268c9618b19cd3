// The public RSA API: argument checks and fixed sizes over the tiny RSA API, PKCS#1 v1.5 blocks.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

using namespace qecrypto;

namespace {
constexpr u32 kRsaExponent = 65537;
}

QE_API u32 QeRsaGen(u32 bits, u8 *n, u8 *e, u8 *d, u8 *p, u8 *q, u8 *dp, u8 *dq, u8 *qinv) {
  if ((bits != 1024 && bits != 2048 && bits != 4096) || n == nullptr || e == nullptr || d == nullptr || p == nullptr ||
      q == nullptr || dp == nullptr || dq == nullptr || qinv == nullptr)
    return QE_ERR_INVALID_PARAM;
  auto block = std::make_unique<BlkRsaKeyTag>();
  std::memset(block.get(), 0, sizeof(BlkRsaKeyTag));
  u32 rc = tinyRsaGen(u16(bits / 8), kRsaExponent, block.get());
  if (rc == QE_OK) {
    u32 modLen = bits / 8, half = bits / 16;
    std::memcpy(n, block->n, modLen);
    std::memcpy(d, block->d, modLen);
    std::memcpy(e, block->e, 4);
    std::memcpy(p, block->p, half);
    std::memcpy(q, block->q, half);
    std::memcpy(dp, block->dp, half);
    std::memcpy(dq, block->dq, half);
    std::memcpy(qinv, block->qinv, half);
  }
  WipeObject(*block);
  return rc;
}

QE_API u32 QeRsaEnc(u16 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *in, u8 *out) {
  if (n == nullptr || e == nullptr || eLen == 0 || in == nullptr || out == nullptr || !IsRsaModLen(modLen))
    return QE_ERR_INVALID_PARAM;
  u32 exponent = tinyRsaConvertE(e, eLen);
  if (exponent == 0) return QE_ERR_INVALID_PARAM;
  return tinyRsaPublicEncrypt(modLen, n, exponent, in, out);
}

QE_API u32 QeRsaPubKeyDec(u16 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *in, u8 *out) {
  return QeRsaEnc(modLen, n, e, eLen, in, out);
}

namespace {

// Compares the recovered block with 00 01 FF..FF 00 payload in constant time; the filler must be 8 bytes
// or longer, as PKCS#1 requires.
bool BlockMatches(const u8 *block, u32 modLen, const u8 *prefix, u32 prefixLen, const u8 *digest, u32 digestLen) {
  u32 payload = prefixLen + digestLen;
  if (payload + 11 > modLen) return false;
  SecretBytes expected(modLen);
  u8 *x = expected.data();
  x[0] = 0x00;
  x[1] = 0x01;
  std::memset(x + 2, 0xFF, modLen - payload - 3);
  x[modLen - payload - 1] = 0x00;
  if (prefixLen != 0) std::memcpy(x + modLen - payload, prefix, prefixLen);
  std::memcpy(x + modLen - digestLen, digest, digestLen);
  return CRYPTO_memcmp(x, block, modLen) == 0;
}

constexpr u32 kDigestInfoHashes[] = {HASH_ALG_MD5,      HASH_ALG_SHA1,     HASH_ALG_SHA256,   HASH_ALG_SHA384,
                                     HASH_ALG_SHA512,   HASH_ALG_SM3,      HASH_ALG_SHA3_224, HASH_ALG_SHA3_256,
                                     HASH_ALG_SHA3_384, HASH_ALG_SHA3_512};
// A bare digest stands for the DigestInfo of one of these; others must be passed as a whole DigestInfo.
bool BareDigestHash(u32 alg) { return alg < HASH_ALG_SHA3_224; }
constexpr u32 kMd5Sha1Length = 36;

}  // namespace

// The data is a whole DigestInfo, a bare 36-byte MD5 || SHA-1 value, or a bare digest whose DigestInfo the
// block must carry. The expected block is rebuilt and every byte compared, so nothing can hide between the
// filler and the digest and the hash algorithm is always bound.
QE_API u32 QeRsaVerify(u16 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *data, u32 dataLen, const u8 *sig,
                       u32 sigLen) {
  if (n == nullptr || e == nullptr || eLen == 0 || data == nullptr || dataLen == 0 || sig == nullptr ||
      sigLen != modLen || dataLen > sigLen || !IsRsaModLen(modLen) || tinyRsaConvertE(e, eLen) == 0)
    return QE_ERR_INVALID_PARAM;
  u8 block[512];
  u32 rc = QeRsaEnc(modLen, n, e, eLen, sig, block);
  if (rc != QE_OK) return rc;
  bool match = false;
  if (dataLen == kMd5Sha1Length) match |= BlockMatches(block, modLen, nullptr, 0, data, dataLen);
  for (u32 alg : kDigestInfoHashes) {
    u8 prefix[32];
    u32 prefixLen = QeHashGetOid(alg, prefix);
    u32 digestLen = prefix[prefixLen - 1];
    if (dataLen == prefixLen + digestLen && std::memcmp(data, prefix, prefixLen) == 0)
      match |= BlockMatches(block, modLen, nullptr, 0, data, dataLen);
    if (dataLen == digestLen && BareDigestHash(alg))
      match |= BlockMatches(block, modLen, prefix, prefixLen, data, dataLen);
  }
  return match ? QE_OK : QE_ERR_VERIFY;
}

QE_API u32 QeRsaDecD(u16 modLen, const u8 *n, const u8 *d, const u8 *in, u8 *out) {
  if (n == nullptr || d == nullptr || in == nullptr || out == nullptr || !IsRsaModLen(modLen))
    return QE_ERR_INVALID_PARAM;
  // No public exponent comes with n and d: plain constant-time exponentiation, no blinding that would need one.
  BnCtx ctx(BN_CTX_secure_new());
  Bn nb = BnFromBytes(n, modLen), db = SecretBn(), c = SecretBn(), m = SecretBn();
  if (!ctx || !nb || !db || !c || !m) return QE_ERR_NO_MEMORY;
  if (!BN_bin2bn(d, modLen, db.get()) || !BN_bin2bn(in, modLen, c.get()) || BN_is_zero(nb.get()))
    return QE_ERR_INVALID_PARAM;
  if (BN_cmp(c.get(), nb.get()) >= 0) return QE_ERR_INVALID_DATA;
  if (BN_mod_exp_mont_consttime(m.get(), c.get(), db.get(), nb.get(), ctx.get(), nullptr) != 1 ||
      !BnToFixed(m.get(), out, modLen))
    return QE_ERR_INVALID_DATA;
  return QE_OK;
}

QE_API u32 QeRsaDec(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv, const u8 *in,
                    u8 *out) {
  if (!IsRsaModLen(modLen)) return QE_ERR_INVALID_PARAM;
  return tinyRsaPrivateEncrypt2(modLen, p, q, dp, dq, qinv, in, out);
}

QE_API u32 QeRsaPQGetKey(u32 e, const u8 *p, const u8 *q, u32 modLen, BlkAsymKeyTag *out) {
  if (!IsRsaModLen(modLen) || p == nullptr || q == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  std::memset(out, 0, sizeof(*out));
  u32 rc = tinyRsaPQGetKey(u16(modLen), p, q, e, &out->body.rsa);
  if (rc != QE_OK) {
    WipeObject(*out);
    return rc;
  }
  out->type = ASYM_ALG_RSA;
  out->length = modLen;
  return QE_OK;
}

QE_API u32 QeRsaGenSignData(u32 modLen, u32 hashAlg, const u8 *data, u32 dataLen, u8 *out, u8 *digest) {
  if (data == nullptr || dataLen == 0 || out == nullptr || !IsRsaModLen(modLen)) return QE_ERR_INVALID_PARAM;
  u8 info[32 + kHashMaxDigest];
  u32 prefixLen = QeHashGetOid(hashAlg, info);
  if (prefixLen == 0) return QE_ERR_INVALID_PARAM;
  u32 digestLen = tinyHashData(hashAlg, data, dataLen, info + prefixLen);
  if (digestLen == 0) return QE_ERR_INVALID_PARAM;
  u32 outLen = modLen;
  u32 rc = QePadding(info, prefixLen + digestLen, PADDING_PKCS1_TYPE1, modLen, out, &outLen);
  if (rc == QE_OK && digest != nullptr) std::memcpy(digest, info + prefixLen, digestLen);
  return rc;
}
