/*
 * Derives key bytes from a password in two ways, both under one adjustable iteration ceiling and
 * both treating a count of 0 as 1. Pbkdf2Hmac sets up one PreparedHmac with the password as key,
 * then builds each output block by XORing a chain of MACs. Pkcs12Kdf hashes a block of repeated id
 * bytes followed by the stretched salt and password, and alters that input between output blocks.
 * PKCS12_gen_key feeds it a text password widened by Pkcs12BmpPassword. If hashing fails midway,
 * the output buffer is wiped before the error is returned.
 */
#include "common/crypto/qe_pbkdf.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {

namespace {

constexpr u32 kBlockMax = 128;
constexpr u32 kMidMax = 64;

// One hash handle pair whose inner and outer pad states are computed once; every HMAC afterwards restarts
// from those states, so an iteration costs two compressions of the message instead of four.
class PreparedHmac {
 public:
  ~PreparedHmac() {
    if (h_ != nullptr) tinyHashRelease(h_);
    Wipe(innerMid_, sizeof(innerMid_));
    Wipe(outerMid_, sizeof(outerMid_));
  }

  u32 Init(u32 alg, const u8 *key, u32 keyLen) {
    u32 mid;
    // These limits keep the block, digest and saved state within the fixed-size buffers used below
    // and in Mac, so they must be tested before anything is written.
    if (!HashSizes(alg, &block_, &mid, &digest_) || alg == HASH_ALG_MD5_SHA1 || alg == HASH_ALG_EXTERNAL ||
        block_ > kBlockMax || digest_ == 0 || digest_ > kHashMaxDigest || mid > kMidMax)
      return QE_ERR_NOT_SUPPORTED;
    // The handle must exist before PadState runs, because alg() reads the algorithm id back from
    // it.
    u32 rc = tinyHashInit(&h_, nullptr, alg);
    if (rc != QE_OK) return rc;
    SecretBytes k(kBlockMax), pad(kBlockMax);
    u32 kLen = keyLen;
    // Only a key longer than a block is replaced by its digest: with 64-byte blocks, a 64-byte key
    // is used as it is and a 65-byte key is hashed first.
    if (keyLen > block_) {
      rc = HashBytes(alg, key, keyLen, k.data()) == 0 ? QE_ERR_INVALID_PARAM : QE_OK;
      kLen = digest_;
    } else if (keyLen != 0) {
      std::memcpy(k.data(), key, keyLen);
    }
    if (rc == QE_OK) rc = PadState(k.data(), kLen, 0x36, pad.data(), innerMid_);
    if (rc == QE_OK) rc = PadState(k.data(), kLen, 0x5C, pad.data(), outerMid_);
    return rc;
  }

  u32 digest() const { return digest_; }

  // HMAC of a ‖ b (b may be empty) into mac (digest bytes).
  u32 Mac(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *mac) {
    // The inner digest has its own buffer and mac is written last, after a and b have been
    // consumed, so mac may be the same memory as a. Pbkdf2Hmac relies on this when it chains u
    // into itself.
    u8 inner[kHashMaxDigest];
    // block_ is passed as the count of bytes already hashed, since the saved state stands just
    // after the one pad block.
    u32 rc = tinyHashSetMidValue(h_, innerMid_, block_);
    if (rc == QE_OK && aLen != 0) rc = tinyHashUpdate(h_, a, aLen);
    if (rc == QE_OK && bLen != 0) rc = tinyHashUpdate(h_, b, bLen);
    if (rc == QE_OK) rc = tinyHashFinal(h_, inner);
    if (rc == QE_OK) rc = tinyHashSetMidValue(h_, outerMid_, block_);
    if (rc == QE_OK) rc = tinyHashUpdate(h_, inner, digest_);
    if (rc == QE_OK) rc = tinyHashFinal(h_, mac);
    Wipe(inner, sizeof(inner));
    return rc;
  }

 private:
  u32 PadState(const u8 *key, u32 keyLen, u8 b, u8 *pad, u8 *mid) {
    for (u32 i = 0; i < block_; ++i) pad[i] = u8((i < keyLen ? key[i] : 0) ^ b);
    // A temporary handle absorbs the pad block, leaving h_ for Mac alone.
    tinyHash_st *h = nullptr;
    u32 rc = tinyHashInit(&h, nullptr, alg());
    if (rc == QE_OK) rc = tinyHashUpdate(h, pad, block_);
    u32 count = 0;
    if (rc == QE_OK) rc = tinyHashGetMidValue(h, mid, &count);
    if (h != nullptr) tinyHashRelease(h);
    return rc;
  }
  u32 alg() {
    u32 a = 0;
    tinyHashGetAlgId(h_, &a);
    return a;
  }

  tinyHash_st *h_ = nullptr;
  u32 block_ = 0;
  u32 digest_ = 0;
  u8 innerMid_[kMidMax] = {};
  u8 outerMid_[kMidMax] = {};
};

std::atomic<u32> g_iterationsMax{kKdfIterationsMax};

}  // namespace

u32 KdfIterationsMax() { return g_iterationsMax.load(std::memory_order_relaxed); }
// A cap of 0 restores the default ceiling.
void SetKdfIterationsMaxForTesting(u32 cap) { g_iterationsMax = cap == 0 ? kKdfIterationsMax : cap; }

u32 Pbkdf2Hmac(u32 hashAlg, const u8 *password, u32 passwordLen, const u8 *salt, u32 saltLen, u32 iterations,
               u8 *out, u32 outLen) {
  if (out == nullptr || outLen == 0 || (salt == nullptr && saltLen != 0) || (password == nullptr && passwordLen != 0))
    return QE_ERR_INVALID_PARAM;
  if (iterations > KdfIterationsMax()) return QE_ERR_INVALID_DATA;
  if (iterations == 0) iterations = 1;
  PreparedHmac hmac;
  u32 rc = hmac.Init(hashAlg, password, passwordLen);
  if (rc != QE_OK) return rc;
  const u32 d = hmac.digest();
  u8 u[kHashMaxDigest], t[kHashMaxDigest];
  // Holds the salt followed by a four-byte block number; only the number is rewritten for each
  // output block.
  SecretBytes first(u64(saltLen) + 4);
  if (saltLen != 0) std::memcpy(first.data(), salt, saltLen);
  for (u32 block = 1, done = 0; done < outLen && rc == QE_OK; ++block) {
    StoreBe32(first.data() + saltLen, block);
    rc = hmac.Mac(first.data(), saltLen + 4, nullptr, 0, u);
    std::memcpy(t, u, d);
    // The MAC above was iteration 1, so counting starts at 2 and a count of 1 skips this loop.
    for (u32 j = 2; j <= iterations && rc == QE_OK; ++j) {
      rc = hmac.Mac(u, d, nullptr, 0, u);
      for (u32 i = 0; i < d; ++i) t[i] ^= u[i];
    }
    // The last block may be cut short: 50 bytes from a 32-byte digest take 32, then 18.
    u32 take = std::min(d, outLen - done);
    std::memcpy(out + done, t, take);
    done += take;
  }
  Wipe(u, sizeof(u));
  Wipe(t, sizeof(t));
  if (rc != QE_OK) Wipe(out, outLen);
  return rc;
}

// Widens each byte to two, high byte zero, and adds a two-byte terminator: "ab" becomes 00 61 00
// 62 00 00, length 6. out needs 2n + 2 bytes. A passwordLen of 0xFFFFFFFF means the text ends at
// its NUL. An empty password gives length 0, without a terminator.
void Pkcs12BmpPassword(const char *password, u32 passwordLen, u8 *out, u32 *outLen) {
  u32 n = password == nullptr ? 0 : passwordLen == 0xFFFFFFFFu ? u32(std::strlen(password)) : passwordLen;
  if (n == 0) {
    *outLen = 0;
    return;
  }
  for (u32 i = 0; i < n; ++i) {
    out[2 * i] = 0;
    out[2 * i + 1] = u8(password[i]);
  }
  out[2 * n] = 0;
  out[2 * n + 1] = 0;
  *outLen = 2 * n + 2;
}

u32 Pkcs12Kdf(u32 hashAlg, const u8 *bmpPassword, u32 bmpLen, const u8 *salt, u32 saltLen, u32 id, u32 iterations,
              u8 *out, u32 n) {
  if (out == nullptr || (salt == nullptr && saltLen != 0) || (bmpPassword == nullptr && bmpLen != 0))
    return QE_ERR_INVALID_PARAM;
  if (iterations > KdfIterationsMax()) return QE_ERR_INVALID_DATA;
  if (iterations == 0) iterations = 1;
  u32 v, mid, u;
  if (!HashSizes(hashAlg, &v, &mid, &u) || v > kBlockMax || u > kHashMaxDigest || u == 0) return QE_ERR_NOT_SUPPORTED;
  // Rounds up to whole v-byte blocks: with v = 64, 8 gives 64, 65 gives 128 and 0 stays 0. An
  // empty salt or password thus skips its fill loop below, which would otherwise divide by zero.
  auto roundUp = [v](u64 len) { return (len + v - 1) / v * v; };
  const u64 sLen = roundUp(saltLen), pLen = roundUp(bmpLen);
  if (sLen + pLen > 0x100000) return QE_ERR_INVALID_DATA;
  const u32 iLen = u32(sLen + pLen);
  SecretBytes d(v), i(iLen), a(kHashMaxDigest), b(kBlockMax), work(u64(v) + iLen);
  std::memset(d.data(), int(id & 0xFF), v);
  for (u64 k = 0; k < sLen; ++k) i[k] = salt[k % saltLen];
  for (u64 k = 0; k < pLen; ++k) i[sLen + k] = bmpPassword[k % bmpLen];
  u32 rc = QE_OK;
  for (u32 done = 0; done < n && rc == QE_OK;) {
    std::memcpy(work.data(), d.data(), v);
    if (iLen != 0) std::memcpy(work.data() + v, i.data(), iLen);
    rc = HashBytes(hashAlg, work.data(), u64(v) + iLen, a.data()) == 0 ? QE_ERR_INVALID_DATA : QE_OK;
    // The hash above counts as the first iteration, so r starts at 1.
    for (u32 r = 1; r < iterations && rc == QE_OK; ++r)
      rc = HashBytes(hashAlg, a.data(), u, a.data()) == 0 ? QE_ERR_INVALID_DATA : QE_OK;
    if (rc != QE_OK) break;
    u32 take = std::min(u, n - done);
    std::memcpy(out + done, a.data(), take);
    done += take;
    if (done >= n) break;
    // B is the digest repeated to fill v bytes. It is needed only when another output block
    // follows, hence the exit above.
    for (u32 k = 0; k < v; ++k) b[k] = a[k % u];
    // Every v-byte block of I becomes (block + B + 1) mod 2^(8v), big-endian.
    for (u32 off = 0; off < iLen; off += v) {
      // Starting the carry at 1 supplies the + 1, and dropping the last carry gives the modulus.
      // For the lowest byte, FF + 01 + 1 = 0x101 stores 01 and carries 1 into the byte before it.
      u32 carry = 1;
      for (u32 k = v; k-- > 0;) {
        carry += u32(i[off + k]) + b[k];
        i[off + k] = u8(carry);
        carry >>= 8;
      }
    }
  }
  if (rc != QE_OK) Wipe(out, n);
  return rc;
}

QE_API u32 PKCS12_gen_key(const char *password, u32 passwordLen, const u8 *salt, u32 saltLen, u32 id,
                          u32 iterations, u32 hashAlg, u8 *out, u32 n) {
  u32 textLen = password == nullptr ? 0 : passwordLen == 0xFFFFFFFFu ? u32(std::strlen(password)) : passwordLen;
  // Keeps the widened password, terminator included, to at most 65536 bytes.
  if (textLen > 0x7FFF) return QE_ERR_INVALID_DATA;
  SecretBytes bmp(u64(textLen) * 2 + 2);
  u32 bmpLen = 0;
  // textLen is already resolved, so the 0xFFFFFFFF marker does not reach this call.
  Pkcs12BmpPassword(password, textLen, bmp.data(), &bmpLen);
  return Pkcs12Kdf(hashAlg, bmp.data(), bmpLen, salt, saltLen, id, iterations, out, n);
}

}  // namespace qecrypto
