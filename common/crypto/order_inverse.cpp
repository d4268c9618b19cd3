#include "common/crypto/order_inverse.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "common/crypto/bn_util.h"
#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

constexpr int kLimbs = 4;
using Limbs = u64[kLimbs];

bool ToLimbs(const BIGNUM *b, Limbs out) {
  u8 bytes[8 * kLimbs];
  if (BN_bn2lebinpad(b, bytes, sizeof(bytes)) != int(sizeof(bytes))) return false;
  for (int i = 0; i < kLimbs; ++i) {
    out[i] = 0;
    for (int j = 7; j >= 0; --j) out[i] = (out[i] << 8) | bytes[8 * i + j];
  }
  Wipe(bytes, sizeof(bytes));
  return true;
}

bool FromLimbs(const Limbs in, BIGNUM *out) {
  u8 bytes[8 * kLimbs];
  for (int i = 0; i < kLimbs; ++i)
    for (int j = 0; j < 8; ++j) bytes[8 * i + j] = u8(in[i] >> (8 * j));
  bool ok = BN_lebin2bn(bytes, sizeof(bytes), out) != nullptr;
  Wipe(bytes, sizeof(bytes));
  return ok;
}

// The constant-time inversion works on numbers of five signed 62-bit limbs (value = sum v[i] 2^(62 i)).
struct Signed62 {
  i64 v[5];
};
constexpr u64 kM62 = ~u64(0) >> 2;
using i128 = __int128;

// One order: n as four limbs and as signed limbs, and n^-1 mod 2^62.
struct OrderConstants {
  Limbs n;
  Signed62 modulus;
  u64 inv62;
};

Signed62 ToSigned62(const Limbs a) {
  return {{i64(a[0] & kM62), i64((a[0] >> 62 | a[1] << 2) & kM62), i64((a[1] >> 60 | a[2] << 4) & kM62),
           i64((a[2] >> 58 | a[3] << 6) & kM62), i64(a[3] >> 56)}};
}

// For 0 <= value < 2^256 with every limb in [0, 2^62).
void FromSigned62(const Signed62 &s, Limbs a) {
  const u64 v0 = u64(s.v[0]), v1 = u64(s.v[1]), v2 = u64(s.v[2]), v3 = u64(s.v[3]), v4 = u64(s.v[4]);
  a[0] = v0 | v1 << 62;
  a[1] = v1 >> 2 | v2 << 60;
  a[2] = v2 >> 4 | v3 << 58;
  a[3] = v3 >> 6 | v4 << 56;
}

// The transition matrix of 62 division steps, scaled by 2^62.
struct Transition {
  i64 u, v, q, r;
};

// 59 division steps (Bernstein and Yang) on the low bits of f (odd) and g, without a branch or an index that
// depends on them; zeta is -(delta + 1/2). The matrix starts at 8 = 2^3 so that it ends scaled by 2^62.
i64 DivSteps59(i64 zeta, u64 f0, u64 g0, Transition *t) {
  u64 u = 8, v = 0, q = 0, r = 8, f = f0, g = g0;
  for (int i = 3; i < 62; ++i) {
    const u64 c1 = u64(zeta >> 63);  // all ones when zeta < 0
    const u64 c2 = 0 - (g & 1);      // all ones when g is odd
    const u64 x = (f ^ c1) - c1, y = (u ^ c1) - c1, z = (v ^ c1) - c1;
    g += x & c2;
    q += y & c2;
    r += z & c2;
    const u64 swap = c1 & c2;
    zeta = i64((u64(zeta) ^ swap) - 1);
    f += g & swap;
    u += q & swap;
    v += r & swap;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  *t = {i64(u), i64(v), i64(q), i64(r)};
  return zeta;
}

// [d, e] = t [d, e] / 2^62 mod n, keeping both in (-2n, n): multiples of n are added so that the low 62 bits
// become zero before the division.
void UpdateDE(Signed62 *d, Signed62 *e, const Transition &t, const OrderConstants &c) {
  const i64 u = t.u, v = t.v, q = t.q, r = t.r;
  const i64 sd = d->v[4] >> 63, se = e->v[4] >> 63;
  i64 md = (u & sd) + (v & se);
  i64 me = (q & sd) + (r & se);
  i128 cd = i128(u) * d->v[0] + i128(v) * e->v[0];
  i128 ce = i128(q) * d->v[0] + i128(r) * e->v[0];
  md -= i64((c.inv62 * u64(cd) + u64(md)) & kM62);
  me -= i64((c.inv62 * u64(ce) + u64(me)) & kM62);
  cd += i128(c.modulus.v[0]) * md;
  ce += i128(c.modulus.v[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < 5; ++i) {
    cd += i128(u) * d->v[i] + i128(v) * e->v[i] + i128(c.modulus.v[i]) * md;
    ce += i128(q) * d->v[i] + i128(r) * e->v[i] + i128(c.modulus.v[i]) * me;
    d->v[i - 1] = i64(u64(cd) & kM62);
    e->v[i - 1] = i64(u64(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
  }
  d->v[4] = i64(cd);
  e->v[4] = i64(ce);
}

// [f, g] = t [f, g] / 2^62 (exact).
void UpdateFG(Signed62 *f, Signed62 *g, const Transition &t) {
  i128 cf = i128(t.u) * f->v[0] + i128(t.v) * g->v[0];
  i128 cg = i128(t.q) * f->v[0] + i128(t.r) * g->v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < 5; ++i) {
    cf += i128(t.u) * f->v[i] + i128(t.v) * g->v[i];
    cg += i128(t.q) * f->v[i] + i128(t.r) * g->v[i];
    f->v[i - 1] = i64(u64(cf) & kM62);
    g->v[i - 1] = i64(u64(cg) & kM62);
    cf >>= 62;
    cg >>= 62;
  }
  f->v[4] = i64(cf);
  g->v[4] = i64(cg);
}

// Adds n when mask is all ones, then carries so that limbs 0 to 3 lie in [0, 2^62).
void AddMaskedAndCarry(Signed62 *x, i64 mask, const Signed62 &n) {
  for (int i = 0; i < 5; ++i) x->v[i] += n.v[i] & mask;
  for (int i = 0; i < 4; ++i) {
    x->v[i + 1] += x->v[i] >> 62;
    x->v[i] &= i64(kM62);
  }
}

// d in (-2n, n), negated when sign < 0, into [0, n).
void Normalize(Signed62 *d, i64 sign, const Signed62 &n) {
  const i64 negative = d->v[4] >> 63;
  for (int i = 0; i < 5; ++i) d->v[i] += n.v[i] & negative;
  const i64 negate = sign >> 63;
  for (int i = 0; i < 5; ++i) d->v[i] = (d->v[i] ^ negate) - negate;
  AddMaskedAndCarry(d, 0, n);
  AddMaskedAndCarry(d, d->v[4] >> 63, n);
}

bool MakeConstants(const BIGNUM *order, OrderConstants *c) {
  if (BN_num_bits(order) > 64 * kLimbs || !BN_is_odd(order) || !ToLimbs(order, c->n)) return false;
  // n^-1 mod 2^64 by Newton's iteration: each step doubles the correct low bits.
  u64 inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - c->n[0] * inv;
  c->inv62 = inv & kM62;
  c->modulus = ToSigned62(c->n);
  return true;
}

// The constants of each order met so far (the groups are few and live as long as the library).
bool ConstantsFor(const BIGNUM *order, OrderConstants *out) {
  static std::mutex lock;
  static std::vector<OrderConstants> known;
  Limbs n;
  if (BN_num_bits(order) > 64 * kLimbs || !ToLimbs(order, n)) return false;
  std::lock_guard<std::mutex> guard(lock);
  for (const auto &c : known)
    if (CRYPTO_memcmp(c.n, n, sizeof(n)) == 0) {
      *out = c;
      return true;
    }
  if (!MakeConstants(order, out)) return false;
  known.push_back(*out);
  return true;
}

// k^-1 mod n by ten rounds of 59 division steps (590 suffice for numbers of up to 256 bits), whatever k is:
// the same operations on every value, none chosen by k or indexed by it.
bool SafeInverse(const OrderConstants &c, BIGNUM *out, const BIGNUM *k) {
  Limbs x;
  if (!ToLimbs(k, x)) return false;
  Signed62 d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}}, f = c.modulus, g = ToSigned62(x);
  i64 zeta = -1;
  for (int i = 0; i < 10; ++i) {
    Transition t;
    zeta = DivSteps59(zeta, u64(f.v[0]), u64(g.v[0]), &t);
    UpdateDE(&d, &e, t, c);
    UpdateFG(&f, &g, t);
  }
  // g is zero now and f is +1 or -1 (n is prime and k below it), so d is plus or minus the inverse.
  Normalize(&d, f.v[4], c.modulus);
  FromSigned62(d, x);
  bool ok = FromLimbs(x, out);
  Wipe(&d, sizeof(d));
  Wipe(&e, sizeof(e));
  Wipe(&f, sizeof(f));
  Wipe(&g, sizeof(g));
  Wipe(x, sizeof(x));
  return ok;
}

}  // namespace

bool InverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *k, BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (n == nullptr || BN_is_negative(k) || BN_cmp(k, n) >= 0) return false;
  OrderConstants c;
  if (ConstantsFor(n, &c)) return SafeInverse(c, out, k);
  Bn exponent(BN_dup(n));
  return exponent && BN_sub_word(exponent.get(), 2) == 1 &&
         BN_mod_exp_mont_consttime(out, k, exponent.get(), n, ctx, EC_GROUP_get_mont_data(group)) == 1;
}

bool PublicInverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *a, BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (n == nullptr || BN_is_negative(a) || BN_is_zero(a) || BN_cmp(a, n) >= 0) return false;
  OrderConstants c;
  if (ConstantsFor(n, &c)) return SafeInverse(c, out, a);
  return BN_mod_inverse(out, a, n, ctx) != nullptr;
}

}  // namespace qecrypto
