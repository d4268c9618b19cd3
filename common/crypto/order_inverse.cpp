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

// r = a * b / R mod n, for a, b < n; the final subtraction is chosen by mask, not by branch.
void MontMul(Limbs r, const Limbs a, const Limbs b, const OrderConstants &c) {
  u64 t[kLimbs + 2] = {};
  for (int i = 0; i < kLimbs; ++i) {
    u128 carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      carry = u128(a[j]) * b[i] + t[j] + (carry >> 64);
      t[j] = u64(carry);
    }
    carry = u128(t[kLimbs]) + (carry >> 64);
    t[kLimbs] = u64(carry);
    t[kLimbs + 1] = u64(carry >> 64);
    u64 m = t[0] * c.n0;
    carry = u128(m) * c.n[0] + t[0];
    for (int j = 1; j < kLimbs; ++j) {
      carry = u128(m) * c.n[j] + t[j] + (carry >> 64);
      t[j - 1] = u64(carry);
    }
    carry = u128(t[kLimbs]) + (carry >> 64);
    t[kLimbs - 1] = u64(carry);
    t[kLimbs] = t[kLimbs + 1] + u64(carry >> 64);
  }
  // t < 2n: take t - n unless that borrows past the top limb.
  u64 s[kLimbs], borrow = 0;
  for (int j = 0; j < kLimbs; ++j) {
    u128 d = u128(t[j]) - c.n[j] - borrow;
    s[j] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
  u64 keepT = (~t[kLimbs] & borrow) & 1;
  u64 takeS = keepT - 1;
  for (int j = 0; j < kLimbs; ++j) r[j] = (s[j] & takeS) | (t[j] & ~takeS);
  Wipe(t, sizeof(t));
  Wipe(s, sizeof(s));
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
bool FastInverse(const OrderConstants &c, BIGNUM *out, const BIGNUM *k) {
  Limbs x, one = {1, 0, 0, 0}, acc;
  Limbs table[16];
  if (!ToLimbs(k, x)) return false;
  MontMul(table[1], x, c.rr, c);  // k R
  MontMul(table[0], one, c.rr, c);  // R, the Montgomery one
  for (int i = 2; i < 16; ++i) MontMul(table[i], table[i - 1], table[1], c);
  std::copy(table[0], table[0] + kLimbs, acc);
  for (int bit = 64 * kLimbs - 4; bit >= 0; bit -= 4) {
    for (int s = 0; s < 4; ++s) MontMul(acc, acc, acc, c);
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
