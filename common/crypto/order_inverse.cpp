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

// x^e mod n with a 4-bit fixed window. Only the public exponent selects table entries and operations.
__attribute__((target_clones("arch=x86-64-v3", "default"))) bool FastInverse(const OrderConstants &c, BIGNUM *out,
                                                                                   const BIGNUM *k) {
  Limbs x, one = {1, 0, 0, 0}, acc;
  Limbs table[16];
  if (!ToLimbs(k, x)) return false;
  MontMul(table[1], x, c.rr, c);  // k R
  MontMul(table[0], one, c.rr, c);  // R, the Montgomery one
  for (int i = 2; i < 16; ++i) MontMul(table[i], table[i - 1], table[1], c);
  std::copy(table[0], table[0] + kLimbs, acc);
  for (int bit = 64 * kLimbs - 4; bit >= 0; bit -= 4) {
    for (int s = 0; s < 4; ++s) MontSquare(acc, acc, c);
    unsigned digit = unsigned(c.exponent[bit / 64] >> (bit % 64)) & 15;
    MontMul(acc, acc, table[digit], c);
  }
  MontMul(x, acc, one, c);  // out of Montgomery form
  bool ok = FromLimbs(x, out);
  Wipe(table, sizeof(table));
  Wipe(acc, sizeof(acc));
  Wipe(x, sizeof(x));
  return ok;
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

}  // namespace qecrypto
