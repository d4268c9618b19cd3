/*
 * Computes HMAC over the handle-based hashes, either in one call or as a stream. Both ways fit the
 * key to the hash block and XOR it with 0x36 and 0x5C to form two pads; the inner hash takes the
 * first pad and the message, the outer hash the second pad and the inner digest. A streaming
 * context absorbs both pads at init, so updates touch only the inner hash and the outer one waits
 * for the final call. A null mac asks for the MAC length without consuming the context.
 */
#include "common/crypto/qe_hmac.h"

#include <cstdlib>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

using namespace qecrypto;

// Owns both handles; either can be null while QeHmacInit is failing part way.
struct BlkHmacTag {
  tinyHash_st *inner;
  tinyHash_st *outer;
};

namespace {

// Must be at least the largest block size in use, 144 bytes for the 224-bit SHA-3 and Keccak
// digests, since HmacPad writes a whole block.
constexpr u32 kPreparedKeyMax = 256;

// A key longer than the block is replaced by its digest; an absent key is empty.
u32 HmacKeyConvert(const u8 *key, u32 keyLen, u32 alg, u32 blockSize, u8 *out, u32 *outLen) {
  if (key == nullptr || keyLen == 0) {
    *outLen = 0;
    return QE_OK;
  }
  if (keyLen <= blockSize) return QeGetReturnData(key, keyLen, out, outLen);
  u8 digest[kHashMaxDigest];
  // A 100-byte key for SHA-256 exceeds the 64-byte block and becomes its 32-byte digest. A return
  // of 0 means the hash was refused.
  u32 n = tinyHashData(alg, key, keyLen, digest);
  u32 rc = n == 0 ? QE_ERR_INVALID_PARAM : QeGetReturnData(digest, n, out, outLen);
  Wipe(digest, sizeof(digest));
  return rc;
}

// Bytes past the key count as zero, so they come out as b itself; an empty key gives a block
// filled with b.
void HmacPad(const u8 *key, u32 keyLen, u32 blockSize, u8 b, u8 *out) {
  for (u32 i = 0; i < blockSize; ++i) out[i] = u8((i < keyLen ? key[i] : 0) ^ b);
}

// Both pads, wiped on every path by the caller's SecretBytes.
struct Pads {
  SecretBytes key{kPreparedKeyMax};
  SecretBytes inner{kPreparedKeyMax};
  SecretBytes outer{kPreparedKeyMax};
  u32 block = 0;
  u32 digest = 0;
};

u32 PreparePads(u32 alg, const u8 *key, u32 keyLen, Pads &pads) {
  u32 mid;
  // HASH_ALG_MD5_SHA1 needs its own test because it has a size row but no running digest.
  if (!HashSizes(alg, &pads.block, &mid, &pads.digest) || alg == HASH_ALG_MD5_SHA1) return QE_ERR_INVALID_PARAM;
  u32 preparedLen = kPreparedKeyMax;
  u32 rc = HmacKeyConvert(key, keyLen, alg, pads.block, pads.key.data(), &preparedLen);
  if (rc != QE_OK) return rc;
  HmacPad(pads.key.data(), preparedLen, pads.block, 0x36, pads.inner.data());
  HmacPad(pads.key.data(), preparedLen, pads.block, 0x5C, pads.outer.data());
  return QE_OK;
}

// The digest of two concatenated pieces through one temporary handle.
u32 Hmac2Msg(u32 alg, const u8 *first, u32 firstLen, const u8 *second, u32 secondLen, u8 *out) {
  tinyHash_st *h = nullptr;
  u32 rc = tinyHashInit(&h, nullptr, alg);
  if (rc != QE_OK) return rc;
  rc = tinyHashUpdate(h, first, firstLen);
  if (rc == QE_OK && secondLen != 0) rc = tinyHashUpdate(h, second, secondLen);
  if (rc == QE_OK) rc = tinyHashFinal(h, out);
  // Released on both success and failure, which also wipes the key pad held in the hash state.
  tinyHashRelease(h);
  return rc;
}

}  // namespace

// One-shot form that refuses an empty message. On entry *macLen is the capacity of mac; on
// success, a length query or a short buffer it receives the digest length.
QE_API u32 QeHmac(u32 alg, const u8 *key, u32 keyLen, const u8 *data, u32 dataLen, u8 *mac, u32 *macLen) {
  if (data == nullptr || dataLen == 0 || macLen == nullptr) return QE_ERR_INVALID_PARAM;
  u32 block, mid, digest;
  u32 rc = QeHashGetParam(alg, &block, &mid, &digest);
  if (rc != QE_OK) return rc;
  if (mac == nullptr) {
    *macLen = digest;
    return QE_OK;
  }
  if (*macLen < digest) {
    *macLen = digest;
    return QE_ERR_INVALID_PARAM;
  }
  Pads pads;
  rc = PreparePads(alg, key, keyLen, pads);
  SecretBytes inner(kHashMaxDigest);
  if (rc == QE_OK) rc = Hmac2Msg(alg, pads.inner.data(), pads.block, data, dataLen, inner.data());
  // The inner digest is the message of the outer hash, so this step must follow the first.
  if (rc == QE_OK) rc = Hmac2Msg(alg, pads.outer.data(), pads.block, inner.data(), digest, mac);
  if (rc == QE_OK) *macLen = digest;
  return rc;
}

// A non-null iv replaces the starting state of both hashes before the pads go in. On success the
// caller owns *ctx and frees it with QeHmacRelease; on failure *ctx is not written.
QE_API u32 QeHmacInit(u32 alg, const u8 *iv, const u8 *key, u32 keyLen, BlkHmacTag **ctx) {
  if (ctx == nullptr) return QE_ERR_INVALID_PARAM;
  auto *c = static_cast<BlkHmacTag *>(std::calloc(1, sizeof(BlkHmacTag)));
  if (c == nullptr) return QE_ERR_NO_MEMORY;
  Pads pads;
  u32 rc = tinyHashInit(&c->inner, iv, alg);
  if (rc == QE_OK) rc = tinyHashInit(&c->outer, iv, alg);
  if (rc == QE_OK) rc = PreparePads(alg, key, keyLen, pads);
  if (rc == QE_OK) rc = tinyHashUpdate(c->inner, pads.inner.data(), pads.block);
  if (rc == QE_OK) rc = tinyHashUpdate(c->outer, pads.outer.data(), pads.block);
  if (rc != QE_OK) {
    // The context came zeroed from calloc, so a handle that was never created is null and
    // QeHmacRelease skips it.
    QeHmacRelease(c);
    return rc;
  }
  *ctx = c;
  return QE_OK;
}

QE_API u32 QeHmacUpdate(BlkHmacTag *ctx, const u8 *data, u32 len) {
  if (ctx == nullptr || data == nullptr) return QE_ERR_INVALID_PARAM;
  return tinyHashUpdate(ctx->inner, data, len);
}

QE_API u32 QeHmacFinal(BlkHmacTag *ctx, u8 *mac, u32 *macLen) {
  if (ctx == nullptr || macLen == nullptr) return QE_ERR_INVALID_PARAM;
  u32 digest = 0;
  u32 rc = tinyHashGetInfo(ctx->inner, nullptr, nullptr, &digest);
  if (rc != QE_OK) return rc;
  if (mac == nullptr) {
    *macLen = digest;
    return QE_OK;
  }
  // Checked before either hash is finished, so the context stays usable and the caller can retry
  // with a larger buffer.
  if (*macLen < digest) {
    *macLen = digest;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  SecretBytes inner(kHashMaxDigest), outer(kHashMaxDigest);
  // Finishing marks the inner handle, so a second QeHmacFinal on this context fails here with
  // QE_ERR_INVALID_DATA.
  rc = tinyHashFinal(ctx->inner, inner.data());
  if (rc == QE_OK) rc = tinyHashUpdate(ctx->outer, inner.data(), digest);
  if (rc == QE_OK) rc = tinyHashFinal(ctx->outer, outer.data());
  if (rc == QE_OK) rc = QeGetReturnData(outer.data(), digest, mac, macLen);
  return rc;
}

QE_API u32 QeHmacOperation(BlkHmacTag *ctx, const u8 *data, u32 len, u8 *mac, u32 *macLen) {
  // A length query ignores data, so the real call can pass the same data afterwards without
  // hashing it twice.
  if (mac == nullptr) return QeHmacFinal(ctx, nullptr, macLen);
  if (ctx == nullptr || data == nullptr) return QE_ERR_INVALID_PARAM;
  u32 rc = tinyHashUpdate(ctx->inner, data, len);
  if (rc != QE_OK) return rc;
  return QeHmacFinal(ctx, mac, macLen);
}

// Null is accepted, and each tinyHashRelease wipes the key-dependent state, so the struct itself
// holds only pointers when freed.
QE_API u32 QeHmacRelease(BlkHmacTag *ctx) {
  if (ctx == nullptr) return QE_OK;
  if (ctx->inner != nullptr) tinyHashRelease(ctx->inner);
  if (ctx->outer != nullptr) tinyHashRelease(ctx->outer);
  std::free(ctx);
  return QE_OK;
}
