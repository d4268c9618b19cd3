/*
 * Converts big-endian octet strings to digit arrays with the least significant digit first,
 * computes on those and converts back. Key generation searches for two primes, writes them to the
 * caller's private key areas, and key completion then reads them from there to derive the other
 * components. The public operation is one modular power; the private one works modulo each prime
 * and joins the halves. Calls share no state.
 */
#include "vemora/crypto/rsa.h"

#include <algorithm>

#include "vemora/crypto/digit_buffer.h"
#include "vemora/crypto/random.h"

namespace vemora {
namespace {

using Digit = BigNum::Digit;

constexpr u32 kMaxBits = 4096;

const u8 kSmallPrimes[] = {3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
                           71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
                           163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

// A multiple of 64 gives each prime a whole number of 32-bit digits: 320 bits make two primes of
// 160 bits, or 5 digits. The top-bit tests on the highest digit depend on this.
bool keySizeSupported(u32 bits) { return bits >= 256 && bits <= 2048 && bits % 64 == 0; }

u32 publicExponent(const RsaKeySpec &spec) { return spec.largeExponent ? 65537u : 3u; }

u32 numberBits(const Digit *a, u16 n) {
  u16 digits = BigNum::significantDigits(a, n);
  return digits == 0 ? 0 : (digits - 1u) * 32u + BigNum::bitLength(a[digits - 1]);
}

// Long division from the top digit down. The running remainder stays below divisor, so with the
// next digit appended it still fits in 64 bits.
Digit remainderBySmall(const Digit *a, u16 n, Digit divisor) {
  u64 r = 0;
  for (u16 i = n; i > 0; --i) r = ((r << 32) | a[i - 1]) % divisor;
  return static_cast<Digit>(r);
}

// Miller-Rabin rounds for an error probability below 2^-100 (FIPS 186-4, appendix C.3).
int millerRabinRounds(u32 bits) {
  if (bits >= 1024) return 4;
  if (bits >= 512) return 7;
  return 40;
}

// Random candidate of n digits: the two top bits (or only the top bit) and the low bit set.
void drawCandidate(Digit *a, u16 n, bool twoTopBits) {
  u32 length = n * 4u;
  std::vector<u8> bytes(length);
  RsaPrimeGen::fillRandom(bytes.data(), length);
  bytes[0] |= twoTopBits ? 0xC0 : 0x80;
  bytes[length - 1] |= 0x01;
  BigNum::fromBytes(length, bytes.data(), n, a);
  wipeMemory(bytes.data(), bytes.size());
}

// Ends a stepping run: once adding 4 has carried the top bits away or wrapped past n digits, the
// mask no longer matches and a new candidate is drawn.
bool topBitsSet(const Digit *a, u16 n, bool twoTopBits) {
  Digit mask = twoTopBits ? 0xC0000000u : 0x80000000u;
  return (a[n - 1] & mask) == mask;
}

void addSmall(Digit *a, u16 n, Digit value) {
  DigitBuffer v(n);
  v[0] = value;
  BigNum::Add(a, a, v, n);
}

}  // namespace

int RSA::Encrypt(u32 bits, const u8 exponent[4], const u8 *modulus, const u8 *input, u32 inputLength, u8 *output,
                 u32 outputLength) {
  if (bits == 0 || bits > kMaxBits || !exponent || !modulus || !input || !output) return -1;
  u32 modulusLength = bits / 8;
  u16 nd = digitsForBytes(modulusLength);
  // The width also covers an input longer than the modulus, so the comparison sees all its digits;
  // after it, x < n lets powMod work on nd digits.
  u16 width = std::max(nd, digitsForBytes(inputLength));
  DigitBuffer n(width), x(width), e(1), y(nd);
  BigNum::fromBytes(modulusLength, modulus, width, n);
  BigNum::fromBytes(inputLength, input, width, x);
  BigNum::fromBytes(4, exponent, 1, e);
  if (BigNum::Compare(x, n, width) >= 0) return -1;
  BigNum::powMod(y, x, e, 1, n, nd);
  BigNum::toBytes(nd, y, outputLength, output);
  return 0;
}

// Computes m = mQ + q * ((mP - mQ) * qInv mod p). With p = 11, q = 3, dP = 7, dQ = 1, qInv = 4 and
// input 26, mP is 5 and mQ is 2, so h = 3 * 4 mod 11 = 1 and m = 3 + 2 = 5.
int RSA::DecryptCrt(u32 bits, const u8 *input, u32 inputLength, u8 *output, u32 outputLength, const u8 *prime1,
                    const u8 *prime2, const u8 *exponent1, const u8 *exponent2, const u8 *coefficient) {
  if (bits < 16 || bits > kMaxBits || !input || !output || !prime1 || !prime2 || !exponent1 || !exponent2 ||
      !coefficient)
    return -1;
  u32 primeLength = bits / 16;
  u16 pd = digitsForBytes(primeLength);
  u16 nd = static_cast<u16>(2 * pd);
  u16 width = std::max(nd, digitsForBytes(inputLength));
  DigitBuffer p(pd), q(pd), dP(pd), dQ(pd), qInv(pd), n(width), c(width);
  BigNum::fromBytes(primeLength, prime1, pd, p);
  BigNum::fromBytes(primeLength, prime2, pd, q);
  BigNum::fromBytes(primeLength, exponent1, pd, dP);
  BigNum::fromBytes(primeLength, exponent2, pd, dQ);
  BigNum::fromBytes(primeLength, coefficient, pd, qInv);
  BigNum::multiply(n, p, q, pd);
  BigNum::fromBytes(inputLength, input, width, c);
  if (BigNum::Compare(c, n, width) >= 0) return -1;

  DigitBuffer cP(pd), cQ(pd), mP(pd), mQ(pd), mQp(pd), h(pd), t(nd), m(nd);
  BigNum::Mod(cP, c, width, p, pd);
  BigNum::Mod(cQ, c, width, q, pd);
  BigNum::powMod(mP, cP, dP, pd, p, pd);
  BigNum::powMod(mQ, cQ, dQ, pd, q, pd);
  // mQ can exceed p when prime2 is the larger, so it is reduced before the subtraction.
  BigNum::Mod(mQp, mQ, pd, p, pd);
  if (BigNum::Compare(mP, mQp, pd) >= 0) {
    BigNum::Sub(h, mP, mQp, pd);
  } else {
    // Digits are unsigned, so a negative difference becomes p minus its size: mP = 2, mQp = 5 and
    // p = 11 give 11 - 3 = 8.
    BigNum::Sub(h, mQp, mP, pd);
    BigNum::Sub(h, p, h, pd);
  }
  BigNum::mulMod(h, h, qInv, p, pd);
  BigNum::multiply(t, h, q, pd);
  DigitBuffer mQWide(nd);
  BigNum::Copy(mQWide, mQ, pd);
  // h is at most p - 1 and mQ at most q - 1, so the sum stays below p * q and fits nd digits.
  BigNum::Add(m, t, mQWide, nd);
  BigNum::toBytes(nd, m, outputLength, output);
  return 0;
}

int RSA::CompleteKey(const RsaKeySpec &spec, RsaPrivateKey &privateKey, RsaPublicKey &publicKey) {
  if (!keySizeSupported(spec.bits) || !privateKey.prime1 || !privateKey.prime2) return -1;
  u32 primeLength = spec.bits / 16, modulusLength = spec.bits / 8;
  u16 pd = digitsForBytes(primeLength), nd = static_cast<u16>(2 * pd);
  DigitBuffer p(pd), q(pd);
  BigNum::fromBytes(primeLength, privateKey.prime1, pd, p);
  BigNum::fromBytes(primeLength, privateKey.prime2, pd, q);
  // The coefficient is the inverse of q modulo p, so the order is settled first. The swap reaches
  // the caller's areas even if the key is refused below.
  if (BigNum::Compare(q, p, pd) > 0) {
    DigitBuffer t(pd);
    BigNum::Copy(t, p, pd);
    BigNum::Copy(p, q, pd);
    BigNum::Copy(q, t, pd);
    BigNum::toBytes(pd, p, primeLength, privateKey.prime1);
    BigNum::toBytes(pd, q, primeLength, privateKey.prime2);
  }
  DigitBuffer n(nd), pMinus1(nd), qMinus1(nd), phi(nd), e(nd), d(nd), g(nd), dP(pd), dQ(pd), qInv(pd);
  e[0] = publicExponent(spec);
  BigNum::multiply(n, p, q, pd);
  BigNum::Copy(pMinus1, p, pd);
  BigNum::DEC(pMinus1, pd);
  BigNum::Copy(qMinus1, q, pd);
  BigNum::DEC(qMinus1, pd);
  BigNum::multiply(phi, pMinus1, qMinus1, pd);
  BigNum::gcd(g, e, phi, nd);
  DigitBuffer one(nd);
  one[0] = 1;
  // e needs an inverse modulo phi, and q - 1 is a divisor below, so both are checked first. With e
  // = 3, a prime of 7 is refused because 3 divides 6.
  if (BigNum::isZero(qMinus1, pd) || BigNum::Compare(g, one, nd) != 0) return -1;
  BigNum::invMod(d, e, phi, nd);
  BigNum::Mod(dP, d, nd, pMinus1, pd);
  BigNum::Mod(dQ, d, nd, qMinus1, pd);
  BigNum::invMod(qInv, q, p, pd);

  if (publicKey.exponent) BigNum::toBytes(1, e, 4, publicKey.exponent);
  if (publicKey.modulus) BigNum::toBytes(nd, n, modulusLength, publicKey.modulus);
  if (privateKey.privateExponent) BigNum::toBytes(nd, d, modulusLength, privateKey.privateExponent);
  if (privateKey.exponent1) BigNum::toBytes(pd, dP, primeLength, privateKey.exponent1);
  if (privateKey.exponent2) BigNum::toBytes(pd, dQ, primeLength, privateKey.exponent2);
  if (privateKey.coefficient) BigNum::toBytes(pd, qInv, primeLength, privateKey.coefficient);
  return 0;
}

int RSA::GenerateKey(const RsaKeySpec &spec, u8 exponent[4], u8 *modulus, RsaPrivateKey &privateKey) {
  if (!keySizeSupported(spec.bits) || !privateKey.prime1 || !privateKey.prime2) return -1;
  u32 primeLength = spec.bits / 16;
  u16 pd = digitsForBytes(primeLength);
  DigitBuffer p(pd), q(pd), e(1);
  e[0] = publicExponent(spec);
  RsaPrimeGen::generatePrimes(p, q, pd, e, 1);
  BigNum::toBytes(pd, p, primeLength, privateKey.prime1);
  BigNum::toBytes(pd, q, primeLength, privateKey.prime2);
  RsaPublicKey publicKey{exponent, modulus};
  return CompleteKey(spec, privateKey, publicKey);
}

void RsaPrimeGen::fillRandom(u8 *bytes, u32 length) {
  ByteBuffer drawn(length);
  if (randomBytes(static_cast<int>(length), drawn) == 0) {
    std::copy(drawn.data(), drawn.data() + length, bytes);
  } else {
    arc4Bytes(bytes, static_cast<int>(length));
  }
}

// A result of 1 means only that no table prime rules the number out. A one-digit number equal to a
// table prime must be accepted before the division, which would reject it as its own multiple.
int RsaPrimeGen::passesSmallPrimes(const Digit *a, u16 n) {
  bool small = BigNum::significantDigits(a, n) <= 1;
  for (u8 prime : kSmallPrimes) {
    if (small && a[0] == prime) return 1;
    if (remainderBySmall(a, n, prime) == 0) return 0;
  }
  return 1;
}

// Writes a - 1 as 2^twos * oddPart, then raises random bases to oddPart and squares up to twos - 1
// times, looking for 1 at the start or a - 1 anywhere. For a = 9, twos is 3 and oddPart 1; base 2
// gives 2, 4, 7 and never 8, so 9 is composite.
int RsaPrimeGen::passesMillerRabin(const Digit *a, u16 n) {
  u16 digits = BigNum::significantDigits(a, n);
  if (digits == 0) return 0;
  // Settles 0 to 3 directly; with even numbers gone too, a is at least 5 and the divisor a - 3
  // below is not zero.
  if (digits == 1 && a[0] < 4) return a[0] >= 2 ? 1 : 0;
  if ((a[0] & 1) == 0) return 0;
  n = digits;
  DigitBuffer aMinus1(n), oddPart(n), aMinus3(n), base(n), x(n), random(n);
  BigNum::Copy(aMinus1, a, n);
  BigNum::DEC(aMinus1, n);
  BigNum::Copy(oddPart, aMinus1, n);
  u32 twos = 0;
  while ((oddPart[0] & 1) == 0) {
    BigNum::shiftRight(oddPart, oddPart, 1, n);
    ++twos;
  }
  BigNum::Copy(aMinus3, aMinus1, n);
  BigNum::DEC(aMinus3, n);
  BigNum::DEC(aMinus3, n);
  DigitBuffer one(n);
  one[0] = 1;
  std::vector<u8> bytes(n * 4u);
  for (int round = millerRabinRounds(numberBits(a, n)); round > 0; --round) {
    fillRandom(bytes.data(), static_cast<u32>(bytes.size()));
    BigNum::fromBytes(static_cast<u32>(bytes.size()), bytes.data(), n, random);
    BigNum::Mod(base, random, n, aMinus3, n);  // base in 2 .. a-2
    addSmall(base, n, 2);
    BigNum::powMod(x, base, oddPart, n, a, n);
    if (BigNum::Compare(x, one, n) == 0 || BigNum::Compare(x, aMinus1, n) == 0) continue;
    bool witnessFound = true;
    for (u32 r = 1; r < twos; ++r) {
      BigNum::mulMod(x, x, x, a, n);
      if (BigNum::Compare(x, aMinus1, n) == 0) {
        witnessFound = false;
        break;
      }
    }
    if (witnessFound) return 0;
  }
  return 1;
}

void RsaPrimeGen::findPrime(Digit *a, u16 n) {
  for (;;) {
    drawCandidate(a, n, false);
    for (; topBitsSet(a, n, false); addSmall(a, n, 4))
      if (passesSmallPrimes(a, n) && passesMillerRabin(a, n)) return;
  }
}

// Requiring candidate - 1 to share no factor with e makes e invertible modulo (p - 1)(q - 1),
// which CompleteKey needs. The cheap sieve runs first and Miller-Rabin, the costliest test, last.
void RsaPrimeGen::generatePrimes(Digit *p, Digit *q, u16 n, const Digit *e, u16 eDigits) {
  DigitBuffer wideE(n), candidateMinus1(n), g(n), one(n);
  BigNum::Copy(wideE, e, std::min(n, eDigits));
  one[0] = 1;
  auto acceptable = [&](const Digit *candidate) {
    if (!passesSmallPrimes(candidate, n)) return false;
    BigNum::Copy(candidateMinus1, candidate, n);
    BigNum::DEC(candidateMinus1, n);
    BigNum::gcd(g, candidateMinus1, wideE, n);
    return BigNum::Compare(g, one, n) == 0 && passesMillerRabin(candidate, n);
  };
  auto search = [&](Digit *out) {
    for (;;) {
      // With both top bits set each prime is at least 3/4 of its range, so the product is at least
      // 9/16 of its own and has the full modulus length.
      drawCandidate(out, n, true);
      for (; topBitsSet(out, n, true); addSmall(out, n, 4))
        if (acceptable(out)) return;
    }
  };
  search(q);
  // Equal primes would leave q without an inverse modulo p.
  do search(p);
  while (BigNum::Compare(p, q, n) == 0);
}

}  // namespace vemora
