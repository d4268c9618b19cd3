// SM2 primitives over any 256-bit prime group: Za, signing, verification, key derivation, encryption and
// decryption. Nonces come from [1, n - 1] (DrawScalar).
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {
namespace {

// Implements the SM2 calculations on OpenSSL groups and points, with SM3 as the hash. Signing and
// verifying work on a digest already turned into a number, for which Sm2Za supplies the part that
// binds identity and public key. Encryption draws a nonce, gets its point and the shared point
// from Sm2EncryptPoints, stretches the shared point with Sm2Kdf and XORs the stream into the
// message; decryption recomputes the same shared point from the private key. Points travel as 64
// bytes, x then y, and the functions keep no state between calls.
constexpr size_t kField = 32;
// Bounds the redraws in signing and encryption, so a group or input that keeps giving unusable
// values ends in an error and not in an endless loop.
constexpr int kAttempts = 64;

using Point = std::unique_ptr<EC_POINT, void (*)(EC_POINT *)>;
Point NewPoint(const EC_GROUP *g) { return Point(EC_POINT_new(g), EC_POINT_free); }

// Collects all bytes before deciding, so the time does not tell where the first non-zero byte of
// the key stream lies.
bool AllZero(const u8 *p, size_t n) {
  u8 acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

// A null or empty identity is replaced by the default one, whose closing zero is not hashed. A
// public key at infinity has no affine coordinates and makes the call fail.
bool Sm2Za(const EC_GROUP *group, const u8 *id, size_t idLen, const EC_POINT *pub, u8 za[32], BN_CTX *ctx) {
  if (id == nullptr || idLen == 0) {
    id = reinterpret_cast<const u8 *>(kSm2DefaultId);
    idLen = sizeof(kSm2DefaultId) - 1;
  }
  if (idLen > kSm2MaxIdLen) return false;
  Bn p = NewBn(), a = NewBn(), b = NewBn(), x = NewBn(), y = NewBn(), gx = NewBn(), gy = NewBn();
  if (!p || !a || !b || !x || !y || !gx || !gy) return false;
  if (EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx) != 1 ||
      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), ctx) != 1 ||
      EC_POINT_get_affine_coordinates(group, pub, x.get(), y.get(), ctx) != 1)
    return false;
  size_t len = size_t(BN_num_bytes(p.get()));
  // The identity's length in bits, high byte first: 16 bytes give 128, written 00 80.
  u8 entl[2] = {u8((idLen * 8) >> 8), u8(idLen * 8)};
  SM3state_st c;
  SM3_Init(&c);
  SM3_Update(&c, entl, 2);
  SM3_Update(&c, id, idLen);
  std::vector<u8> buf(len);
  // The hash order is fixed: curve coefficients, generator, public key. Each value is padded to
  // the length of p, since dropping a leading zero byte would change the digest.
  for (const BIGNUM *v : {a.get(), b.get(), gx.get(), gy.get(), x.get(), y.get()}) {
    if (!BnToFixed(v, buf.data(), len)) return false;
    SM3_Update(&c, buf.data(), len);
  }
  SM3_Final(&c, za);
  return true;
}

// Computes r = e + x1 and s = (1 + d)^-1 * (k - r * d), both mod n, where x1 belongs to k * G. A
// private key of n - 1 is refused because 1 + d would be 0 mod n and have no inverse. On failure r
// and s may hold intermediate values.
bool Sm2Sign(const EC_GROUP *group, const BIGNUM *d, const BIGNUM *e, BIGNUM *r, BIGNUM *s, BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  Bn k = SecretBn(), x1 = NewBn(), t = SecretBn(), inv = SecretBn(), exp(BN_dup(n));
  Point kg = NewPoint(group);
  if (!k || !x1 || !t || !inv || !exp || !kg || BN_sub_word(exp.get(), 2) != 1) return false;
  // (1 + d)^-1 by Fermat's little theorem in constant time.
  if (BN_copy(t.get(), d) == nullptr || BN_add_word(t.get(), 1) != 1 || BN_cmp(t.get(), n) == 0 ||
      BN_mod_exp_mont_consttime(inv.get(), t.get(), exp.get(), n, ctx, EC_GROUP_get_mont_data(group)) != 1)
    return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!DrawScalar(n, k.get())) return false;
    if (EC_POINT_mul(group, kg.get(), k.get(), nullptr, nullptr, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, kg.get(), x1.get(), nullptr, ctx) != 1 ||
        BN_mod_add(r, e, x1.get(), n, ctx) != 1)
      return false;
    // A new k when r = 0 or r + k = n (standard step A5) and when s = 0 (step A6).
    if (BN_is_zero(r) || BN_add(t.get(), r, k.get()) != 1) continue;
    // Both r and k are below n, so their sum is 0 mod n only when it equals n. In that case s
    // would be n - r, and Sm2Verify rejects r + s = 0 mod n.
    if (BN_cmp(t.get(), n) == 0) continue;
    if (BN_mod_mul(t.get(), r, d, n, ctx) != 1 || BN_mod_sub(t.get(), k.get(), t.get(), n, ctx) != 1 ||
        BN_mod_mul(s, inv.get(), t.get(), n, ctx) != 1)
      return false;
    if (!BN_is_zero(s)) return true;
  }
  return false;
}

// Answers 1 for a valid signature, 0 for an invalid one and -1 when the calculation itself fails,
// so callers must not treat the result as a plain truth value.
int Sm2Verify(const EC_GROUP *group, const EC_POINT *pub, const BIGNUM *e, const BIGNUM *r, const BIGNUM *s,
              BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s) || BN_cmp(r, n) >= 0 ||
      BN_cmp(s, n) >= 0)
    return 0;
  Bn t = NewBn(), x1 = NewBn(), v = NewBn();
  Point sum = NewPoint(group);
  if (!t || !x1 || !v || !sum) return -1;
  if (BN_mod_add(t.get(), r, s, n, ctx) != 1) return -1;
  if (BN_is_zero(t.get())) return 0;
  // With t = r + s, the point s * G + t * P equals k * G for a genuine signature, because s * (1 +
  // d) + r * d = k. Its x then leads back to r.
  if (EC_POINT_mul(group, sum.get(), s, pub, t.get(), ctx) != 1) return -1;
  if (EC_POINT_is_at_infinity(group, sum.get())) return 0;
  if (EC_POINT_get_affine_coordinates(group, sum.get(), x1.get(), nullptr, ctx) != 1 ||
      BN_mod_add(v.get(), e, x1.get(), n, ctx) != 1)
    return -1;
  return BN_cmp(v.get(), r) == 0 ? 1 : 0;
}

// Hashes z with a 32-bit big-endian counter and joins the digests. The counter argument holds the
// last number used: starting from 0, 40 bytes use blocks 1 and 2 and store 2, so the next call
// begins at 3 and the rest of block 2 is dropped.
bool Sm2Kdf(const u8 *z, size_t zLen, u32 *counter, size_t outLen, u8 *out) {
  constexpr size_t kLimit = size_t(1) << 30;
  if (outLen > kLimit || zLen > kLimit) return false;
  u32 ct = counter != nullptr ? *counter + 1 : 1;
  u8 block[32], be[4];
  size_t done = 0;
  do {
    SM3state_st c;
    SM3_Init(&c);
    SM3_Update(&c, z, zLen);
    StoreBe32(be, ct);
    SM3_Update(&c, be, 4);
    SM3_Final(&c, block);
    size_t take = outLen - done < 32 ? outLen - done : 32;
    if (take != 0) std::memcpy(out + done, block, take);
    done += take;
    if (done < outLen) ++ct;
  } while (done < outLen);
  Wipe(block, sizeof(block));
  if (counter != nullptr) *counter = ct;
  return true;
}

u32 Sm2EncryptPoints(const EC_GROUP *group, const EC_POINT *pub, u8 c1[64], u8 x2y2[64], BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  Bn k = SecretBn();
  Point kg = NewPoint(group), kp = NewPoint(group);
  if (!k || !kg || !kp) return QE_ERR_NO_MEMORY;
  // Multiplying a point off the curve would give a shared point in some other, possibly tiny
  // group, so the key is checked before a nonce is drawn.
  if (EC_POINT_is_at_infinity(group, pub) || EC_POINT_is_on_curve(group, pub, ctx) != 1) return QE_ERR_INVALID_DATA;
  if (!DrawScalar(n, k.get())) return QE_ERR_RANDOM;
  if (EC_POINT_mul(group, kg.get(), k.get(), nullptr, nullptr, ctx) != 1 ||
      EC_POINT_mul(group, kp.get(), nullptr, pub, k.get(), ctx) != 1 || !EncodePoint(group, kg.get(), c1, kField, ctx) ||
      !EncodePoint(group, kp.get(), x2y2, kField, ctx))
    return QE_ERR_INVALID_DATA;
  return QE_OK;
}

// Writes the nonce point at 0, the digest at 64 and the encrypted message at 96, so out needs len
// + 96 bytes. The message is read again for the digest after the encrypted bytes are written, so
// the two buffers must not overlap.
u32 Sm2Encrypt(const EC_GROUP *group, const EC_POINT *pub, const u8 *msg, size_t len, u8 *out, BN_CTX *ctx) {
  SecretBytes x2y2(64), t(len);
  // An all-zero key stream would leave the message in the clear: draw a new k (standard step A5).
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    u32 rc = Sm2EncryptPoints(group, pub, out, x2y2.data(), ctx);
    if (rc != QE_OK) return rc;
    if (!Sm2Kdf(x2y2.data(), 64, nullptr, len, t.data())) return QE_ERR_INVALID_PARAM;
    if (len != 0 && AllZero(t.data(), len)) continue;
    u8 *c3 = out + 64, *c2 = out + 96;
    for (size_t i = 0; i < len; ++i) c2[i] = u8(msg[i] ^ t[i]);
    SM3state_st c;
    SM3_Init(&c);
    SM3_Update(&c, x2y2.data(), 32);
    SM3_Update(&c, msg, len);
    SM3_Update(&c, x2y2.data() + 32, 32);
    SM3_Final(&c, c3);
    return QE_OK;
  }
  return QE_ERR_INVALID_DATA;
}

// Expects the layout Sm2Encrypt writes: 100 input bytes carry a 4-byte message at index 96. The
// output is filled before the input is read, so the buffers must not overlap.
u32 Sm2Decrypt(const EC_GROUP *group, const BIGNUM *d, const u8 *in, size_t len, u8 *out, BN_CTX *ctx) {
  if (len < 96) return QE_ERR_INVALID_PARAM;
  size_t mlen = len - 96;
  if (mlen != 0) std::memset(out, 0xFF, mlen);
  std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> c1(DecodePoint(group, in, kField, ctx), EC_POINT_free);
  Point shared = NewPoint(group);
  SecretBytes x2y2(64), t(mlen);
  // The chain stops at the first failure, so a point that does not decode is never multiplied. An
  // all-zero stream is refused because the encryptor never uses one for a non-empty message.
  bool ok = c1 && shared && EC_POINT_mul(group, shared.get(), nullptr, c1.get(), d, ctx) == 1 &&
            EncodePoint(group, shared.get(), x2y2.data(), kField, ctx) &&
            Sm2Kdf(x2y2.data(), 64, nullptr, mlen, t.data()) && (mlen == 0 || !AllZero(t.data(), mlen));
  if (ok) {
    for (size_t i = 0; i < mlen; ++i) out[i] = u8(in[96 + i] ^ t[i]);
    u8 u[32];
    SM3state_st c;
    SM3_Init(&c);
    SM3_Update(&c, x2y2.data(), 32);
    SM3_Update(&c, out, mlen);
    SM3_Update(&c, x2y2.data() + 32, 32);
    SM3_Final(&c, u);
    ok = CRYPTO_memcmp(u, in + 64, 32) == 0;
  }
  if (!ok) {
    // The digest covers the plaintext, which therefore has to be written before it can be checked;
    // a mismatch must not leave it with the caller.
    Wipe(out, mlen);
    return QE_ERR_INVALID_DATA;
  }
  return QE_OK;
}

}  // namespace qecrypto
