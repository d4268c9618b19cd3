#include "common/crypto/order_inverse.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "common/crypto/bn_util.h"
#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

using u128 = unsigned __int128;
constexpr int kLimbs = 4;
using Limbs = u64[kLimbs];

// Montgomery constants of one order: n, -n^-1 mod 2^64, R^2 mod n (R = 2^256), and n - 2 as the exponent.
struct OrderConstants {
  Limbs n, rr, exponent;
  u64 n0;
};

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

// p / R mod n for a double-width p < n R, by word-wise Montgomery reduction; the final subtraction is chosen
// by mask, not by branch. Temporaries are not wiped one by one (hundreds of calls per inverse); the stack they
// use is overwritten by later calls.
[[gnu::always_inline]] inline void Reduce(Limbs r, u64 p[2 * kLimbs], const OrderConstants &c) {
  u64 top = 0;  // the carry out of p[i + kLimbs] of the step before
  for (int i = 0; i < kLimbs; ++i) {
    u64 m = p[i] * c.n0;
    u128 carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      carry = u128(m) * c.n[j] + p[i + j] + (carry >> 64);
      p[i + j] = u64(carry);
    }
    carry = u128(p[i + kLimbs]) + (carry >> 64) + top;
    p[i + kLimbs] = u64(carry);
    top = u64(carry >> 64);
  }
  // The value (top, p[kLimbs..]) is below 2n: take it minus n unless that borrows past top.
  u64 s[kLimbs], borrow = 0;
  for (int j = 0; j < kLimbs; ++j) {
    u128 d = u128(p[kLimbs + j]) - c.n[j] - borrow;
    s[j] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
  u64 keep = (~top & borrow) & 1;
  u64 take = keep - 1;
  for (int j = 0; j < kLimbs; ++j) r[j] = (s[j] & take) | (p[kLimbs + j] & ~take);
}

// r = a * b / R mod n, for a, b < n.
[[gnu::always_inline]] inline void MontMul(Limbs r, const Limbs a, const Limbs b, const OrderConstants &c) {
  u64 p[2 * kLimbs] = {};
  for (int i = 0; i < kLimbs; ++i) {
    u128 carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      carry = u128(a[j]) * b[i] + p[i + j] + (carry >> 64);
      p[i + j] = u64(carry);
    }
    p[i + kLimbs] = u64(carry >> 64);
  }
  Reduce(r, p, c);
}

// r = a * a / R mod n: the cross products once, doubled, then the squares.
[[gnu::always_inline]] inline void MontSquare(Limbs r, const Limbs a, const OrderConstants &c) {
  u64 p[2 * kLimbs] = {};
  for (int i = 0; i < kLimbs; ++i) {
    u128 carry = 0;
    for (int j = i + 1; j < kLimbs; ++j) {
      carry = u128(a[j]) * a[i] + p[i + j] + (carry >> 64);
      p[i + j] = u64(carry);
    }
    p[i + kLimbs] = u64(carry >> 64);
  }
  for (int i = 2 * kLimbs - 1; i > 0; --i) p[i] = (p[i] << 1) | (p[i - 1] >> 63);
  p[0] <<= 1;
  u64 carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    u128 square = u128(a[i]) * a[i];
    u128 low = u128(p[2 * i]) + u64(square) + carry;
    p[2 * i] = u64(low);
    u128 high = u128(p[2 * i + 1]) + u64(square >> 64) + u64(low >> 64);
    p[2 * i + 1] = u64(high);
    carry = u64(high >> 64);
  }
  Reduce(r, p, c);
}

bool MakeConstants(const BIGNUM *order, OrderConstants *c, BN_CTX *ctx) {
  if (BN_num_bits(order) > 64 * kLimbs || !BN_is_odd(order) || !ToLimbs(order, c->n)) return false;
  // -n^-1 mod 2^64 by Newton's iteration: each step doubles the correct low bits.
  u64 inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - c->n[0] * inv;
  c->n0 = 0 - inv;
  Bn rr = NewBn(), e = Bn(BN_dup(order));
  if (!rr || !e || BN_set_bit(rr.get(), 2 * 64 * kLimbs) != 1 || BN_mod(rr.get(), rr.get(), order, ctx) != 1 ||
      BN_sub_word(e.get(), 2) != 1)
    return false;
  return ToLimbs(rr.get(), c->rr) && ToLimbs(e.get(), c->exponent);
}

// The constants of each order met so far (the groups are few and live as long as the library).
bool ConstantsFor(const BIGNUM *order, OrderConstants *out, BN_CTX *ctx) {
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
  if (!MakeConstants(order, out, ctx)) return false;
  known.push_back(*out);
  return true;
}

// x^e mod n by a sliding window over the public exponent with the odd powers x, x^3, ..., x^31. Only the
// public exponent selects table entries and operations; the nonce is never branched on or used as an index.
// One build for every processor: a per-processor clone would be chosen by a resolver that runs while the
// loader relocates the library, before the sanitizers' run time is ready in a process that dlopen()s it.
bool FastInverse(const OrderConstants &c, BIGNUM *out, const BIGNUM *k) {
  constexpr int kWindow = 5;
  Limbs x, one = {1, 0, 0, 0}, acc, square;
  Limbs table[1 << (kWindow - 1)];  // table[i] = x^(2i + 1) R
  if (!ToLimbs(k, x)) return false;
  MontMul(table[0], x, c.rr, c);  // k R
  MontSquare(square, table[0], c);
  for (int i = 1; i < (1 << (kWindow - 1)); ++i) MontMul(table[i], table[i - 1], square, c);
  auto bitAt = [&](int i) { return unsigned(c.exponent[i / 64] >> (i % 64)) & 1; };
  int bit = 64 * kLimbs - 1;
  while (bit >= 0 && bitAt(bit) == 0) --bit;
  bool started = false;
  while (bit >= 0) {
    if (bitAt(bit) == 0) {
      MontSquare(acc, acc, c);
      --bit;
      continue;
    }
    // The longest window of at most kWindow bits from here that ends in a one.
    int low = bit - kWindow + 1 < 0 ? 0 : bit - kWindow + 1;
    while (bitAt(low) == 0) ++low;
    unsigned digit = 0;
    for (int i = bit; i >= low; --i) digit = (digit << 1) | bitAt(i);
    if (started) {
      for (int i = bit; i >= low; --i) MontSquare(acc, acc, c);
      MontMul(acc, acc, table[digit >> 1], c);
    } else {
      std::copy(table[digit >> 1], table[digit >> 1] + kLimbs, acc);
      started = true;
    }
    bit = low - 1;
  }
  MontMul(x, acc, one, c);  // out of Montgomery form
  bool ok = FromLimbs(x, out);
  Wipe(table, sizeof(table));
  Wipe(acc, sizeof(acc));
  Wipe(square, sizeof(square));
  Wipe(x, sizeof(x));
  return ok;
}

// a < b over four limbs.
inline bool Less(const Limbs a, const Limbs b) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

inline void Subtract(Limbs a, const Limbs b) {
  u64 borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    u128 d = u128(a[i]) - b[i] - borrow;
    a[i] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
}

// x = x - y mod n, for x, y < n.
inline void SubtractMod(Limbs x, const Limbs y, const Limbs n) {
  bool under = Less(x, y);
  Subtract(x, y);
  if (under) {
    u64 carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      u128 s = u128(x[i]) + n[i] + carry;
      x[i] = u64(s);
      carry = u64(s >> 64);
    }
  }
}

// Halves u (even) and x / 2 mod n alongside it.
inline void Halve(Limbs u, Limbs x, const Limbs n) {
  for (int i = 0; i < kLimbs - 1; ++i) u[i] = (u[i] >> 1) | (u[i + 1] << 63);
  u[kLimbs - 1] >>= 1;
  u64 top = 0;
  if (x[0] & 1) {
    u64 carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      u128 s = u128(x[i]) + n[i] + carry;
      x[i] = u64(s);
      carry = u64(s >> 64);
    }
    top = carry;
  }
  for (int i = 0; i < kLimbs - 1; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
  x[kLimbs - 1] = (x[kLimbs - 1] >> 1) | (top << 63);
}

inline bool IsOne(const Limbs a) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }

// a^-1 mod n (n odd, 0 < a < n) by the binary extended Euclidean algorithm: branches on a, so public values only.
bool BinaryInverse(const Limbs n, const Limbs a, Limbs out) {
  Limbs u, v, x1 = {1, 0, 0, 0}, x2 = {0, 0, 0, 0};
  std::copy(a, a + kLimbs, u);
  std::copy(n, n + kLimbs, v);
  if ((u[0] | u[1] | u[2] | u[3]) == 0) return false;
  while (!IsOne(u) && !IsOne(v)) {
    while ((u[0] & 1) == 0) Halve(u, x1, n);
    while ((v[0] & 1) == 0) Halve(v, x2, n);
    if (!Less(u, v)) {
      Subtract(u, v);
      SubtractMod(x1, x2, n);
      if ((u[0] | u[1] | u[2] | u[3]) == 0) return false;  // gcd(a, n) > 1
    } else {
      Subtract(v, u);
      SubtractMod(x2, x1, n);
    }
  }
  std::copy(IsOne(u) ? x1 : x2, (IsOne(u) ? x1 : x2) + kLimbs, out);
  return true;
}

}  // namespace

bool InverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *k, BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (n == nullptr || BN_is_negative(k) || BN_cmp(k, n) >= 0) return false;
  OrderConstants c;
  if (ConstantsFor(n, &c, ctx)) return FastInverse(c, out, k);
  Bn exponent(BN_dup(n));
  return exponent && BN_sub_word(exponent.get(), 2) == 1 &&
         BN_mod_exp_mont_consttime(out, k, exponent.get(), n, ctx, EC_GROUP_get_mont_data(group)) == 1;
}

bool PublicInverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *a, BN_CTX *ctx) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (n == nullptr || BN_is_negative(a) || BN_is_zero(a) || BN_cmp(a, n) >= 0) return false;
  Limbs nl, al, r;
  if (BN_num_bits(n) <= 64 * kLimbs && BN_is_odd(n) && ToLimbs(n, nl) && ToLimbs(a, al))
    return BinaryInverse(nl, al, r) && FromLimbs(r, out);
  return BN_mod_inverse(out, a, n, ctx) != nullptr;
}

}  // namespace qecrypto
