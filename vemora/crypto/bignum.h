// Multi-precision unsigned integers on 32-bit digits, least significant digit first. Every count is a
// number of digits held in 16 bits; results have the digit counts named at each operation. Conversion to
// and from octet strings is big-endian.
#pragma once

#include "vemora/vm_types.h"

namespace vemora {

class BigNum {
 public:
  using Digit = u32;
  static constexpr u16 kMaxDigits = 130;  // a product of two 2048-bit numbers, with room to spare

  static void SetZero(Digit *a, u16 n);
  static int isZero(const Digit *a, u16 n);
  static u32 bitLength(Digit d);
  static u16 significantDigits(const Digit *a, u16 n);
  static void Copy(Digit *a, const Digit *b, u16 n);
  // a = b + c over n digits; returns the carry.
  static Digit Add(Digit *a, const Digit *b, const Digit *c, u16 n);
  // a = b - c over n digits; returns the borrow.
  static Digit Sub(Digit *a, const Digit *b, const Digit *c, u16 n);
  static void INC(Digit *a, u16 n);
  static void DEC(Digit *a, u16 n);
  // 1 when a > b, 0 when equal, -1 when a < b.
  static int Compare(const Digit *a, const Digit *b, u16 n);
  // a = b shifted by bits (below 32); returns the bits shifted out. 32 or more does nothing and returns 0.
  static Digit shiftLeft(Digit *a, const Digit *b, u32 bits, u16 n);
  static Digit shiftRight(Digit *a, const Digit *b, u32 bits, u16 n);
  static void Xor(Digit *a, const Digit *b, u16 n);
  // out[0] low digit, out[1] high digit of x * y.
  static void Mul(Digit out[2], Digit x, Digit y);
  // a = b + c * d (n digits); returns the carry digit.
  static Digit mulAddDigit(Digit *a, const Digit *b, Digit c, const Digit *d, u16 n);
  // a = b - c * d (n digits); returns the borrow digit.
  static Digit mulSubDigit(Digit *a, const Digit *b, Digit c, const Digit *d, u16 n);
  // a (2n digits) = b * c.
  static void multiply(Digit *a, const Digit *b, const Digit *c, u16 n);
  // One quotient digit of dividend[1]:dividend[0] / divisor; a quotient that does not fit one digit
  // (dividend[1] not below the divisor) gives 0xFFFFFFFF, a zero divisor gives 0.
  static void Div(Digit *quotient, const Digit dividend[2], Digit divisor);
  // quotient (bn digits) = b / c, remainder (cn digits) = b mod c; either output may be null. A zero
  // divisor gives zero outputs.
  static void longDivide(Digit *quotient, Digit *remainder, const Digit *b, u16 bn, const Digit *c, u16 cn);
  // a (cn digits) = b mod c.
  static void Mod(Digit *a, const Digit *b, u16 bn, const Digit *c, u16 cn);
  // a = b * c mod d, all n digits.
  static void mulMod(Digit *a, const Digit *b, const Digit *c, const Digit *d, u16 n);
  // a (dn digits) = b^c mod d; b has dn digits, c has cn digits.
  static void powMod(Digit *a, const Digit *b, const Digit *c, u16 cn, const Digit *d, u16 dn);
  // a = b^-1 mod c (n digits), for gcd(b, c) = 1.
  static void invMod(Digit *a, const Digit *b, const Digit *c, u16 n);
  // a = gcd(b, c), n digits.
  static void gcd(Digit *a, const Digit *b, const Digit *c, u16 n);
  // Big-endian bytes into n digits (the rest zero-filled); bytes beyond n digits are ignored.
  static void fromBytes(u32 byteCount, const u8 *bytes, u16 n, Digit *a);
  // n digits into byteCount big-endian bytes (zero-filled in front, cut at the front when short).
  static void toBytes(u16 n, const Digit *a, u32 byteCount, u8 *bytes);
  // Adds value to a big-endian byte string, carrying into the bytes before.
  static void addToBytes(u8 *bytes, u32 count, u8 value);
};

}  // namespace vemora
