/*
 * Unsigned arithmetic on arrays of 32-bit digits, least significant digit first, whose lengths the
 * caller supplies. The one-digit steps Mul, Div, mulAddDigit and mulSubDigit handle carries in 64
 * bits; multiply and longDivide are loops over such steps, and the modular functions are built on
 * those two. The larger operations work in DigitBuffer scratch space and write their results last,
 * so an output may share storage with an input. Several of them count on that scratch space
 * starting at zero.
 */
#include "vemora/crypto/bignum.h"

#include "vemora/crypto/digit_buffer.h"

namespace vemora {
using Digit = BigNum::Digit;
using Digits = DigitBuffer;

void BigNum::SetZero(Digit *a, u16 n) {
  for (u16 i = 0; i < n; ++i) a[i] = 0;
}

int BigNum::isZero(const Digit *a, u16 n) {
  for (u16 i = 0; i < n; ++i)
    if (a[i]) return 0;
  return 1;
}

u32 BigNum::bitLength(Digit d) {
  u32 bits = 0;
  while (d) ++bits, d >>= 1;
  return bits;
}

// Length without the zero digits at the top; 0 for the number zero.
u16 BigNum::significantDigits(const Digit *a, u16 n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

void BigNum::Copy(Digit *a, const Digit *b, u16 n) {
  for (u16 i = 0; i < n; ++i) a[i] = b[i];
}

// Returns the carry out of the top digit. Each position is read before it is written, so a may be
// b or c.
Digit BigNum::Add(Digit *a, const Digit *b, const Digit *c, u16 n) {
  u64 carry = 0;
  for (u16 i = 0; i < n; ++i) {
    u64 sum = static_cast<u64>(b[i]) + c[i] + carry;
    a[i] = static_cast<Digit>(sum);
    carry = sum >> 32;
  }
  return static_cast<Digit>(carry);
}

Digit BigNum::Sub(Digit *a, const Digit *b, const Digit *c, u16 n) {
  Digit borrow = 0;
  for (u16 i = 0; i < n; ++i) {
    // Needs 64 bits: a digit of FFFFFFFF plus a borrow is 2^32, which would wrap to 0 in a Digit
    // and lose the borrow.
    u64 sub = static_cast<u64>(c[i]) + borrow;
    borrow = static_cast<u64>(b[i]) < sub ? 1 : 0;
    a[i] = static_cast<Digit>(static_cast<u64>(b[i]) - sub);
  }
  return borrow;
}

void BigNum::INC(Digit *a, u16 n) {
  // Goes on only while a digit wraps to 0, so a number of all FFFFFFFF digits ends as zero.
  for (u16 i = 0; i < n; ++i)
    if (++a[i] != 0) return;
}

void BigNum::DEC(Digit *a, u16 n) {
  // Tests the old value: a digit that was 0 becomes FFFFFFFF and borrows from the next one.
  for (u16 i = 0; i < n; ++i)
    if (a[i]-- != 0) return;
}

int BigNum::Compare(const Digit *a, const Digit *b, u16 n) {
  for (u16 i = n; i > 0; --i) {
    if (a[i - 1] > b[i - 1]) return 1;
    if (a[i - 1] < b[i - 1]) return -1;
  }
  return 0;
}

// Returns the bits pushed out of the top digit. A shift of 32 or more returns 0 and leaves a
// unwritten.
Digit BigNum::shiftLeft(Digit *a, const Digit *b, u32 bits, u16 n) {
  if (bits >= 32) return 0;
  Digit carry = 0;
  for (u16 i = 0; i < n; ++i) {
    Digit d = b[i];
    // Zero is treated apart because the matching shift by 32 - 0 is undefined for a 32-bit digit.
    a[i] = bits ? (d << bits) | carry : d;
    carry = bits ? d >> (32 - bits) : 0;
  }
  return carry;
}

Digit BigNum::shiftRight(Digit *a, const Digit *b, u32 bits, u16 n) {
  if (bits >= 32) return 0;
  Digit carry = 0;
  // Runs from the top down, as each digit passes its low bits to the one below; this also lets a
  // be b.
  for (u16 i = n; i > 0; --i) {
    Digit d = b[i - 1];
    a[i - 1] = bits ? (d >> bits) | carry : d;
    carry = bits ? d << (32 - bits) : 0;
  }
  return carry;
}

void BigNum::Xor(Digit *a, const Digit *b, u16 n) {
  for (u16 i = 0; i < n; ++i) a[i] ^= b[i];
}

void BigNum::Mul(Digit out[2], Digit x, Digit y) {
  u64 p = static_cast<u64>(x) * y;
  out[0] = static_cast<Digit>(p);
  out[1] = static_cast<Digit>(p >> 32);
}

Digit BigNum::mulAddDigit(Digit *a, const Digit *b, Digit c, const Digit *d, u16 n) {
  u64 carry = 0;
  for (u16 i = 0; i < n; ++i) {
    // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
    u64 t = static_cast<u64>(c) * d[i] + b[i] + carry;
    a[i] = static_cast<Digit>(t);
    carry = t >> 32;
  }
  return static_cast<Digit>(carry);
}

// Computes b - c * d over n digits and returns the amount still to be taken from the digit above,
// which longDivide settles itself.
Digit BigNum::mulSubDigit(Digit *a, const Digit *b, Digit c, const Digit *d, u16 n) {
  u64 borrow = 0;
  for (u16 i = 0; i < n; ++i) {
    u64 p = static_cast<u64>(c) * d[i] + borrow;
    Digit low = static_cast<Digit>(p);
    borrow = p >> 32;
    Digit bi = b[i];
    a[i] = bi - low;
    if (bi < low) ++borrow;
  }
  return static_cast<Digit>(borrow);
}

// The result takes 2n digits in a.
void BigNum::multiply(Digit *a, const Digit *b, const Digit *c, u16 n) {
  Digits t(2u * n);
  u16 bDigits = significantDigits(b, n), cDigits = significantDigits(c, n);
  // Row i leaves its carry in a digit that no earlier row has reached, so the addition there
  // cannot overflow.
  for (u16 i = 0; i < bDigits; ++i) t[i + cDigits] += mulAddDigit(&t[i], &t[i], b[i], c, cDigits);
  Copy(a, t.get(), static_cast<u16>(2 * n));
}

void BigNum::Div(Digit *quotient, const Digit dividend[2], Digit divisor) {
  if (divisor == 0) {
    *quotient = 0;
    return;
  }
  // The true quotient would not fit in one digit, so the largest digit is given; longDivide
  // corrects it if it is too large.
  if (dividend[1] >= divisor) {
    *quotient = 0xFFFFFFFF;
    return;
  }
  u64 num = static_cast<u64>(dividend[1]) << 32 | dividend[0];
  *quotient = static_cast<Digit>(num / divisor);
}

// Long division of the schoolbook kind: the divisor is shifted until its top bit is set, so that each
// estimated quotient digit is at most two too large and is corrected by adding the divisor back.
void BigNum::longDivide(Digit *quotient, Digit *remainder, const Digit *b, u16 bn, const Digit *c, u16 cn) {
  // The outputs may be the inputs (Mod(a, a, ...)), so they are written only at the end.
  u16 cd = significantDigits(c, cn);
  // Division by zero raises no error: both results become zero.
  if (cd == 0) {
    if (quotient) SetZero(quotient, bn);
    if (remainder) SetZero(remainder, cn);
    return;
  }
  u32 shift = 32 - bitLength(c[cd - 1]);
  // u has one digit more than b to take the bits that the shift pushes out of the top.
  Digits u(bn + 1u), v(cd), q(bn);
  u[bn] = shiftLeft(u.get(), b, shift, bn);
  shiftLeft(v.get(), c, shift, cd);
  Digit vTop = v[cd - 1];
  for (int j = static_cast<int>(bn) - cd; j >= 0; --j) {
    Digit estimate;
    Digit pair[2] = {u[j + cd - 1], u[j + cd]};
    Div(&estimate, pair, vTop);
    Digit top = u[j + cd];
    Digit borrow = mulSubDigit(&u[j], &u[j], estimate, v.get(), cd);
    // Zero when the estimate was right. If it was too large the difference wraps below zero, and
    // adding the divisor back until a carry comes out brings rest to 0 again.
    Digit rest = top - borrow;
    while (rest != 0) {
      --estimate;
      rest += Add(&u[j], &u[j], v.get(), cd);
    }
    // What remains is now smaller than the divisor and fits in the cd digits below.
    u[j + cd] = 0;
    q[j] = estimate;
  }
  if (quotient) Copy(quotient, q.get(), bn);
  if (remainder) {
    SetZero(remainder, cn);
    // The remainder is still scaled by the normalizing shift, which is undone here.
    shiftRight(remainder, u.get(), shift, cd);
  }
}

void BigNum::Mod(Digit *a, const Digit *b, u16 bn, const Digit *c, u16 cn) {
  longDivide(nullptr, a, b, bn, c, cn);
}

void BigNum::mulMod(Digit *a, const Digit *b, const Digit *c, const Digit *d, u16 n) {
  // The full product is formed before reduction, so b and c need only fit in n digits and may
  // exceed d.
  Digits t(2u * n);
  multiply(t.get(), b, c, n);
  Mod(a, t.get(), static_cast<u16>(2 * n), d, n);
}

// Two-bit fixed window: b, b^2 and b^3 are computed once, then each pair of exponent bits costs two
// squarings and at most one multiplication.
void BigNum::powMod(Digit *a, const Digit *b, const Digit *c, u16 cn, const Digit *d, u16 dn) {
  Digits powers(3u * dn), t(dn), one(dn);
  Digit *p1 = powers.get(), *p2 = p1 + dn, *p3 = p2 + dn;
  Mod(p1, b, dn, d, dn);
  mulMod(p2, p1, p1, d, dn);
  mulMod(p3, p2, p1, d, dn);
  const Digit *table[4] = {nullptr, p1, p2, p3};
  one[0] = 1;
  // Reducing 1 gives the right start even for modulus 1, and it is the whole result when the
  // exponent is zero.
  Mod(t.get(), one.get(), dn, d, dn);
  u16 digits = significantDigits(c, cn);
  for (int i = digits - 1; i >= 0; --i) {
    Digit ci = c[i];
    u32 bits = 32;
    // Skips leading zero pairs of the top digit, which is nonzero, so the loop ends. For
    // 0x00010001 seven pairs go and 18 bits remain, or nine rounds.
    if (i == digits - 1)
      while ((ci >> 30) == 0) ci <<= 2, bits -= 2;
    for (u32 j = 0; j < bits; j += 2, ci <<= 2) {
      mulMod(t.get(), t.get(), t.get(), d, dn);
      mulMod(t.get(), t.get(), t.get(), d, dn);
      Digit s = ci >> 30;
      // A pair of 00 has no table entry and needs no multiplication.
      if (s) mulMod(t.get(), t.get(), table[s], d, dn);
    }
  }
  Copy(a, t.get(), dn);
}

// Extended Euclid on unsigned numbers: the sign of the running coefficient alternates, so only its
// magnitude is kept and the sign is applied at the end.
void BigNum::invMod(Digit *a, const Digit *b, const Digit *c, u16 n) {
  Digits q(n), t1(n), t3(n), u1(n), u3(n), v1(n), v3(n), w(2u * n);
  u1[0] = 1;
  Copy(u3.get(), b, n);
  Copy(v3.get(), c, n);
  int sign = 1;
  // Throughout, u1 * b equals u3 modulo c, up to the sign. For b = 3 and c = 7 the quotients are
  // 0, 2 and 3, leaving u1 = 2 with a negative sign, hence 7 - 2 = 5, and 3 * 5 = 15 is 1 modulo
  // 7. The result is an inverse only if b and c have no common factor.
  while (!isZero(v3.get(), n)) {
    longDivide(q.get(), t3.get(), u3.get(), n, v3.get(), n);
    multiply(w.get(), q.get(), v1.get(), n);
    Add(t1.get(), u1.get(), w.get(), n);
    Copy(u1.get(), v1.get(), n);
    Copy(v1.get(), t1.get(), n);
    Copy(u3.get(), v3.get(), n);
    Copy(v3.get(), t3.get(), n);
    sign = -sign;
  }
  if (sign < 0) Sub(a, c, u1.get(), n);
  else Copy(a, u1.get(), n);
}

void BigNum::gcd(Digit *a, const Digit *b, const Digit *c, u16 n) {
  Digits g(n), h(n), t(n);
  Copy(g.get(), b, n);
  Copy(h.get(), c, n);
  // With c zero the loop does not run and the result is b.
  while (!isZero(h.get(), n)) {
    Mod(t.get(), g.get(), n, h.get(), n);
    Copy(g.get(), h.get(), n);
    Copy(h.get(), t.get(), n);
  }
  Copy(a, g.get(), n);
}

// Reads big-endian bytes from the last one: 01 02 03 04 05 gives the digits 02030405 and 00000001.
// Leading bytes beyond n digits are ignored.
void BigNum::fromBytes(u32 byteCount, const u8 *bytes, u16 n, Digit *a) {
  SetZero(a, n);
  for (u32 k = 0; k < byteCount; ++k) {
    u32 digit = k / 4;
    if (digit >= n) break;
    a[digit] |= static_cast<Digit>(bytes[byteCount - 1 - k]) << (8 * (k % 4));
  }
}

// Pads with zero bytes in front when byteCount exceeds the digits, and drops the high bytes when
// it is too small.
void BigNum::toBytes(u16 n, const Digit *a, u32 byteCount, u8 *bytes) {
  for (u32 k = 0; k < byteCount; ++k) {
    u32 digit = k / 4;
    bytes[byteCount - 1 - k] = digit < n ? static_cast<u8>(a[digit] >> (8 * (k % 4))) : 0;
  }
}

// Treats bytes as one big-endian number: 00 FF plus 1 becomes 01 00. A carry out of the first byte
// is lost.
void BigNum::addToBytes(u8 *bytes, u32 count, u8 value) {
  unsigned carry = value;
  for (u32 i = count; i > 0 && carry; --i) {
    unsigned sum = bytes[i - 1] + carry;
    bytes[i - 1] = static_cast<u8>(sum);
    carry = sum >> 8;
  }
}

}  // namespace vemora
