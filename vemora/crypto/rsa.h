// RSA on the library's own big numbers: the public operation, the private operation by the Chinese
// remainder theorem, key completion and key generation. Components are big-endian octet strings.
#pragma once

#include "vemora/crypto/bignum.h"
#include "vemora/vm_types.h"

namespace vemora {

struct RsaKeySpec {
  u32 bits;
  i32 largeExponent;  // non-zero: public exponent 65537; zero: 3
};

// Caller-provided areas: exponent 4 bytes, modulus bits/8 bytes.
struct RsaPublicKey {
  u8 *exponent;
  u8 *modulus;
};

// Caller-provided areas: privateExponent bits/8 bytes, the others bits/16 bytes. `reserved` is left alone.
struct RsaPrivateKey {
  u8 *privateExponent;
  u8 *reserved;
  u8 *prime1;
  u8 *prime2;
  u8 *exponent1;
  u8 *exponent2;
  u8 *coefficient;
};

class RSA {
 public:
  // output (outputLength bytes) = input^e mod n; -1 when the input is not below the modulus.
  static int Encrypt(u32 bits, const u8 exponent[4], const u8 *modulus, const u8 *input, u32 inputLength,
                     u8 *output, u32 outputLength);
  // output = input^d mod p*q through the Chinese remainder theorem; -1 when the input is not below p*q.
  static int DecryptCrt(u32 bits, const u8 *input, u32 inputLength, u8 *output, u32 outputLength,
                        const u8 *prime1, const u8 *prime2, const u8 *exponent1, const u8 *exponent2,
                        const u8 *coefficient);
  // From prime1 and prime2 (swapped so that prime1 is the larger) computes every other component.
  // -1 for an unsupported size or primes that give no private exponent.
  static int CompleteKey(const RsaKeySpec &spec, RsaPrivateKey &privateKey, RsaPublicKey &publicKey);
  // Draws two primes and completes the key. Sizes: multiples of 64 bits from 256 to 2048.
  static int GenerateKey(const RsaKeySpec &spec, u8 exponent[4], u8 *modulus, RsaPrivateKey &privateKey);
};

// Prime search for key generation: random odd candidates with the two top bits set, stepped by 4, sieved
// by the odd primes below 256 and accepted after Miller-Rabin rounds with random bases.
class RsaPrimeGen {
 public:
  static void fillRandom(u8 *bytes, u32 length);
  static int passesSmallPrimes(const BigNum::Digit *a, u16 n);
  // Miller-Rabin with enough rounds for an error below 2^-100 at the candidate's size.
  static int passesMillerRabin(const BigNum::Digit *a, u16 n);
  static void findPrime(BigNum::Digit *a, u16 n);
  // q first, then p, each of n digits with gcd(candidate - 1, e) = 1.
  static void generatePrimes(BigNum::Digit *p, BigNum::Digit *q, u16 n, const BigNum::Digit *e, u16 eDigits);
};

}  // namespace vemora
