// Each call that needs a context makes and frees its own. A result object given by the caller receives the
// result; a NULL one is allocated here and freed again when the operation fails.
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_bn.h"
#include "common/runtime/qe_result.h"

namespace {

// Frees the context on every way out of the function that holds it, early returns included.
struct CtxDeleter {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxDeleter>;

// Runs op into r (or a fresh number); frees the fresh one on failure.
template <typename Op>
BIGNUM *WithResult(BIGNUM *r, Op op) {
  BIGNUM *out = r != nullptr ? r : BN_new();
  if (out == nullptr) return nullptr;
  if (!op(out)) {
    // Only a number made here is freed. A caller's r stays with the caller, and op may already
    // have changed it by the time it fails.
    if (r == nullptr) BN_free(out);
    return nullptr;
  }
  return out;
}

// The context lives in this frame until WithResult returns, so op may take temporaries from it but
// must not keep it. op returns OpenSSL's int status, and only 1 counts as success.
template <typename Op>
BIGNUM *WithContext(BIGNUM *r, Op op) {
  Ctx ctx(BN_CTX_new());
  if (!ctx) return nullptr;
  return WithResult(r, [&](BIGNUM *out) { return op(out, ctx.get()) == 1; });
}

}  // namespace

QE_API BIGNUM *tinyBnNew(void) { return BN_new(); }
// Also releases the numbers that the functions below allocate when they are given a null r.
QE_API void tinyBnFree(BIGNUM *a) { BN_free(a); }

QE_API BIGNUM *tinyBN_bin2bn(const u8 *bytes, u32 len, BIGNUM *r) {
  // The upper limit keeps int(len) positive. An empty input yields null, not the number zero.
  if (bytes == nullptr || len == 0 || len > 0x7FFFFFFF) return nullptr;
  return BN_bin2bn(bytes, int(len), r);
}

QE_API u32 tinyBn_bn2binpad(const BIGNUM *a, u8 *out, u32 len) {
  if (a == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  // Cleared before the size checks, so a refused number leaves zeros in out and no stale bytes. On
  // success the value is right-aligned: 0x0102 with len 4 becomes 00 00 01 02.
  std::memset(out, 0, len);
  // A number that does not fit is refused instead of being cut to its low-order bytes.
  if (u32(BN_num_bytes(a)) > len) return QE_ERR_BUFFER_TOO_SMALL;
  if (len > 0x7FFFFFFF) return QE_ERR_INVALID_PARAM;
  if (BN_bn2binpad(a, out, int(len)) != int(len)) return QE_ERR_INVALID_DATA;
  return QE_OK;
}

// Null gives 0, the same answer as the number zero.
QE_API u32 tinyBn_num_bits(const BIGNUM *a) { return a == nullptr ? 0 : u32(BN_num_bits(a)); }
QE_API u32 tinyBn_num_bytes(const BIGNUM *a) { return a == nullptr ? 0 : u32(BN_num_bytes(a)); }

QE_API int tinyBnCmp(const BIGNUM *a, const BIGNUM *b) {
  // Null sorts below any number, negative ones included, and equals another null.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  return BN_cmp(a, b);
}

QE_API BIGNUM *tinyBnAddNum(BIGNUM *a, u32 w) {
  if (a == nullptr || BN_add_word(a, w) != 1) return nullptr;
  return a;
}

QE_API BIGNUM *tinyBnAdd(const BIGNUM *a, const BIGNUM *b, BIGNUM *r) {
  if (a == nullptr || b == nullptr) return nullptr;
  return WithResult(r, [&](BIGNUM *out) { return BN_add(out, a, b) == 1; });
}

// Works like fixed-width unsigned subtraction: when a < b the result is a + 2^(8 * l) - b and
// *borrow becomes 1. One-byte operands 1 and 2 give 256 + 1 - 2 = 255.
QE_API BIGNUM *tinyBnSub(const BIGNUM *a, u32 aLen, const BIGNUM *b, u32 bLen, BIGNUM *r, u8 *borrow) {
  if (a == nullptr || b == nullptr || borrow == nullptr) return nullptr;
  // A stated length can widen its operand but not cut it, so l covers the real size of both
  // numbers and bit 8 * l lies above every bit of a.
  u32 la = aLen > u32(BN_num_bytes(a)) ? aLen : u32(BN_num_bytes(a));
  u32 lb = bLen > u32(BN_num_bytes(b)) ? bLen : u32(BN_num_bytes(b));
  u32 l = la > lb ? la : lb;
  *borrow = 0;
  if (BN_cmp(a, b) >= 0) return WithResult(r, [&](BIGNUM *out) { return BN_sub(out, a, b) == 1; });
  // The extra bit goes into a copy because a is const and belongs to the caller.
  BIGNUM *shifted = BN_dup(a);
  if (shifted == nullptr) return nullptr;
  BIGNUM *result = nullptr;
  if (BN_set_bit(shifted, int(8 * l)) == 1)
    result = WithResult(r, [&](BIGNUM *out) { return BN_sub(out, shifted, b) == 1; });
  BN_free(shifted);
  // Set only once a result exists, so a failed call leaves the borrow at 0.
  if (result != nullptr) *borrow = 1;
  return result;
}

QE_API BIGNUM *tinyBnMul(const BIGNUM *a, const BIGNUM *b, BIGNUM *r) {
  if (a == nullptr || b == nullptr) return nullptr;
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mul(out, a, b, ctx); });
}

QE_API u32 tinyBnDiv(BIGNUM *quot, BIGNUM *rem, const BIGNUM *a, const BIGNUM *d) {
  // A zero divisor is caught here and reported as a bad parameter; a failure inside BN_div is
  // reported as bad data.
  if (quot == nullptr || rem == nullptr || a == nullptr || d == nullptr || BN_is_zero(d)) return QE_ERR_INVALID_PARAM;
  Ctx ctx(BN_CTX_new());
  if (!ctx) return QE_ERR_NO_MEMORY;
  return BN_div(quot, rem, a, d, ctx.get()) == 1 ? QE_OK : QE_ERR_INVALID_DATA;
}

// BN_mod keeps the sign of a, so -7 mod 5 gives -2, whereas tinyBnAddMod and tinyBnSubMod give a
// value from 0 to m - 1.
QE_API BIGNUM *tinyBnMod(const BIGNUM *a, const BIGNUM *m, BIGNUM *r) {
  if (a == nullptr || m == nullptr) return nullptr;
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mod(out, a, m, ctx); });
}

QE_API BIGNUM *tinyBnAddMod(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BIGNUM *r) {
  if (a == nullptr || b == nullptr || m == nullptr) return nullptr;
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mod_add(out, a, b, m, ctx); });
}

// The two lengths have no effect on the result: a negative difference wraps by m, so 3 - 5 mod 7
// gives 5 and no borrow is needed.
QE_API BIGNUM *tinyBnSubMod(const BIGNUM *a, u32, const BIGNUM *b, u32, const BIGNUM *m, BIGNUM *r) {
  if (a == nullptr || b == nullptr || m == nullptr) return nullptr;
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mod_sub(out, a, b, m, ctx); });
}

QE_API BIGNUM *tinyBnMulMod(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BIGNUM *r) {
  if (a == nullptr || b == nullptr || m == nullptr) return nullptr;
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mod_mul(out, a, b, m, ctx); });
}

QE_API BIGNUM *tinyBnExpMod(const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BIGNUM *r) {
  if (a == nullptr || p == nullptr || m == nullptr) return nullptr;
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mod_exp(out, a, p, m, ctx); });
}

QE_API BIGNUM *tinyBnInvMod(const BIGNUM *a, const BIGNUM *m, BIGNUM *r) {
  if (a == nullptr || m == nullptr) return nullptr;
  // BN_mod_inverse returns a pointer, turned here into the 1 that WithContext tests for. It is
  // null when a and m share a factor.
  return WithContext(r, [&](BIGNUM *out, BN_CTX *ctx) { return BN_mod_inverse(out, a, m, ctx) != nullptr ? 1 : 0; });
}

QE_API u32 tinyBnIsZero(const BIGNUM *a) { return a != nullptr && BN_is_zero(a) ? 1 : 0; }

// g must not be the same object as a or b, since it is written before they are divided by it. For
// a = 6, b = 4: g = 2, a' = 3, b' = 2, x = 1, y = (1 - 3) / 2 = -1, and 6 - 4 = 2.
QE_API BIGNUM *tinyBnGcd(const BIGNUM *a, const BIGNUM *b, BIGNUM *g, BIGNUM *x, BIGNUM *y) {
  if (a == nullptr || b == nullptr || x == nullptr || y == nullptr) return nullptr;
  Ctx ctx(BN_CTX_new());
  if (!ctx) return nullptr;
  BN_CTX *c = ctx.get();
  BN_CTX_start(c);
  BIGNUM *a1 = BN_CTX_get(c), *b1 = BN_CTX_get(c), *t = BN_CTX_get(c), *rem = BN_CTX_get(c);
  BIGNUM *result = nullptr;
  // Once BN_CTX_get fails, later calls on the same frame fail too, so testing the last ones covers
  // all four.
  if (t != nullptr && rem != nullptr) {
    result = WithResult(g, [&](BIGNUM *gcd) {
      // x = a'^-1 mod b', y = (1 - a'x) / b' with a' = a/g, b' = b/g: then a x + b y = g.
      return BN_gcd(gcd, a, b, c) == 1 && !BN_is_zero(gcd) && BN_div(a1, nullptr, a, gcd, c) == 1 &&
             BN_div(b1, nullptr, b, gcd, c) == 1 &&
             (BN_is_one(b1) ? BN_zero(x), 1 : BN_mod_inverse(x, a1, b1, c) != nullptr) &&
             BN_mul(t, a1, x, c) == 1 && BN_sub(t, BN_value_one(), t) == 1 && BN_div(y, rem, t, b1, c) == 1;
    });
  }
  BN_CTX_end(c);
  return result;
}
