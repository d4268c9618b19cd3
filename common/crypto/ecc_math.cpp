// Scalars, point encodings and the ECDSA mathematics over OpenSSL's groups and points. Nonces come from the
// library's generator, drawn uniformly from [1, n - 1].
#include <openssl/crypto.h>

#include <atomic>
#include <vector>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/order_inverse.h"
#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

// Null selects GeneratorScalar. Being atomic, it can be swapped while another thread is in
// DrawScalar.
std::atomic<ScalarSource> g_scalarSource{nullptr};

// A working generator needs two draws on average at most; this many failures means it is broken.
constexpr int kScalarAttempts = 64;

// Rejection sampling: a value outside [1, n - 1] is thrown away and redrawn, because reducing it
// mod n would make some scalars more likely than others.
bool GeneratorScalar(const BIGNUM *order, BIGNUM *k) {
  int bits = BN_num_bits(order);
  size_t bytes = size_t(bits + 7) / 8;
  SecretBytes buf(bytes);
  for (int attempt = 0; attempt < kScalarAttempts; ++attempt) {
    if (!RandomBytes(buf.data(), bytes)) return false;
    // Clears the bits above the order's top bit, so about half of the draws or more fall below n.
    // For a 521-bit order bytes is 66, bits % 8 is 1 and the mask is 0xFF >> 7 = 0x01.
    if (bits % 8 != 0) buf[0] &= u8(0xFF >> (8 - bits % 8));
    if (BN_bin2bn(buf.data(), int(bytes), k) == nullptr) return false;
    if (!BN_is_zero(k) && BN_cmp(k, order) < 0) return true;
  }
  return false;
}

}  // namespace

// The range is checked again here because an installed source does not go through the loop in
// GeneratorScalar. EcdsaSign needs a k that is invertible mod n.
bool DrawScalar(const BIGNUM *order, BIGNUM *k) {
  ScalarSource source = g_scalarSource.load();
  bool ok = source != nullptr ? source(order, k) : GeneratorScalar(order, k);
  return ok && !BN_is_zero(k) && BN_cmp(k, order) < 0;
}

void SetScalarSourceForTesting(ScalarSource source) { g_scalarSource.store(source); }

// Room for r and s side by side, each as wide as the order: 2 * 32 = 64 bytes for 256 bits, 2 * 66
// = 132 for 521. Zero means no group or no usable order.
int ECDSA_size(const EC_GROUP *group) {
  if (group == nullptr) return 0;
  int bits = EC_GROUP_order_bits(group);
  return bits < 1 ? 0 : 2 * ((bits + 7) / 8);
}

// The input is x then y, big-endian, each coordLen bytes wide and without a format byte. The
// caller owns the returned point and frees it with EC_POINT_free.
EC_POINT *DecodePoint(const EC_GROUP *group, const u8 *in, size_t coordLen, BN_CTX *ctx) {
  size_t fieldBytes = size_t(EC_GROUP_get_degree(group) + 7) / 8;
  if (in == nullptr || coordLen < fieldBytes) return nullptr;
  // The bytes in front of the field length (secp224k1: one) carry no value.
  for (size_t i = 0; i < coordLen - fieldBytes; ++i)
    if (in[i] != 0 || in[coordLen + i] != 0) return nullptr;
  std::vector<u8> octets(1 + 2 * fieldBytes);
  octets[0] = 0x04;
  // With fieldBytes 28 and coordLen 29, x is taken from in[1..28] and y from in[30..57].
  std::copy(in + coordLen - fieldBytes, in + coordLen, octets.begin() + 1);
  std::copy(in + 2 * coordLen - fieldBytes, in + 2 * coordLen, octets.begin() + 1 + long(fieldBytes));
  EC_POINT *p = EC_POINT_new(group);
  // Decoding also checks that the point lies on the curve.
  if (p == nullptr || EC_POINT_oct2point(group, p, octets.data(), octets.size(), ctx) != 1) {
    EC_POINT_free(p);
    return nullptr;
  }
  return p;
}

bool EncodePoint(const EC_GROUP *group, const EC_POINT *p, u8 *out, size_t coordLen, BN_CTX *ctx) {
  // Infinity has no affine coordinates, so it cannot be written as an x, y pair.
  if (EC_POINT_is_at_infinity(group, p)) return false;
  u8 octets[1 + 2 * 66];
  size_t n = EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, octets, sizeof(octets), ctx);
  if (n < 3 || octets[0] != 0x04 || (n - 1) % 2 != 0) return false;
  size_t field = (n - 1) / 2;
  if (field > coordLen) return false;
  // The zero fill supplies the leading padding that DecodePoint insists on when coordLen is wider
  // than the field.
  std::fill(out, out + 2 * coordLen, 0);
  std::copy(octets + 1, octets + 1 + field, out + coordLen - field);
  std::copy(octets + 1 + field, octets + n, out + 2 * coordLen - field);
  return true;
}

// Computes r = x(k * G) mod n and s = (e + r * d) / k mod n. On false, r and s may already hold
// partial results and must not be used.
bool EcdsaSign(const EC_GROUP *group, const BIGNUM *d, const BIGNUM *e, BIGNUM *r, BIGNUM *s, BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  Bn k = SecretBn(), kinv = SecretBn(), x = NewBn(), t = SecretBn();
  std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> R(EC_POINT_new(group), EC_POINT_free);
  if (!k || !kinv || !x || !t || !R) return false;
  // r or s of zero needs a new k; both happen with negligible probability, so the loop is bounded.
  for (int attempt = 0; attempt < kScalarAttempts; ++attempt) {
    if (!DrawScalar(n, k.get())) return false;
    // The x coordinate is a field element and can be larger than n, hence the reduction.
    if (EC_POINT_mul(group, R.get(), k.get(), nullptr, nullptr, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(group, R.get(), x.get(), nullptr, ctx) != 1 ||
        BN_nnmod(r, x.get(), n, ctx) != 1)
      return false;
    if (BN_is_zero(r)) continue;
    if (!InverseModOrder(group, kinv.get(), k.get(), ctx) || BN_mod_mul(t.get(), r, d, n, ctx) != 1 ||
        BN_mod_add(t.get(), t.get(), e, n, ctx) != 1 || BN_mod_mul(s, kinv.get(), t.get(), n, ctx) != 1)
      return false;
    if (!BN_is_zero(s)) return true;
  }
  return false;
}

// Returns 1 for a matching signature, 0 for one that does not match and -1 when the arithmetic or
// an allocation fails, so callers must compare with 1 and not test for non-zero.
int EcdsaVerify(const EC_GROUP *group, const EC_POINT *q, const BIGNUM *e, const BIGNUM *r, const BIGNUM *s,
                BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  // Must come before the inverse: s = 0 has none, and an r of n or more could not equal an x
  // reduced mod n.
  if (BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s) || BN_cmp(r, n) >= 0 ||
      BN_cmp(s, n) >= 0)
    return 0;
  Bn w = NewBn(), u1 = NewBn(), u2 = NewBn(), x = NewBn(), em = NewBn();
  std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> X(EC_POINT_new(group), EC_POINT_free);
  if (!w || !u1 || !u2 || !x || !em || !X) return -1;
  if (BN_nnmod(em.get(), e, n, ctx) != 1 || BN_mod_inverse(w.get(), s, n, ctx) == nullptr ||
      BN_mod_mul(u1.get(), em.get(), w.get(), n, ctx) != 1 || BN_mod_mul(u2.get(), r, w.get(), n, ctx) != 1 ||
      EC_POINT_mul(group, X.get(), u1.get(), q, u2.get(), ctx) != 1)
    return -1;
  // No x coordinate exists to compare with r, so this counts as a mismatch and not as an error.
  if (EC_POINT_is_at_infinity(group, X.get())) return 0;
  if (EC_POINT_get_affine_coordinates(group, X.get(), x.get(), nullptr, ctx) != 1 ||
      BN_nnmod(x.get(), x.get(), n, ctx) != 1)
    return -1;
  return BN_cmp(x.get(), r) == 0 ? 1 : 0;
}

}  // namespace qecrypto
