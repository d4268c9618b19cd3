/*
 * Turns one byte into four and back. EncryptByte spreads the value's four bit pairs over a column,
 * XORs in key bytes and applies the inverse column mix; DecryptByte applies the forward mix, which
 * undoes it, and removes the same key bytes. Both need eight key bytes, each used once.
 */
#include "karnelo/Bin/MatrixCrypt.h"

namespace Tokra {

namespace {

// Multiplication in GF(2^8) with the polynomial 0x11B.
u8 Multiply(u8 a, u8 b) {
  u8 product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    // The cast drops the bit shifted out and 0x1B folds it back in: 0x80 doubled gives 0x1B.
    a = static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return product;
}

void MixWith(u8* c, u8 m0, u8 m1, u8 m2, u8 m3) {
  // Copied first because each output depends on all four inputs.
  const u8 a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
  c[0] = Multiply(a0, m0) ^ Multiply(a1, m1) ^ Multiply(a2, m2) ^ Multiply(a3, m3);
  c[1] = Multiply(a0, m3) ^ Multiply(a1, m0) ^ Multiply(a2, m1) ^ Multiply(a3, m2);
  c[2] = Multiply(a0, m2) ^ Multiply(a1, m3) ^ Multiply(a2, m0) ^ Multiply(a3, m1);
  c[3] = Multiply(a0, m1) ^ Multiply(a1, m2) ^ Multiply(a2, m3) ^ Multiply(a3, m0);
}

}  // namespace

void CMatrixCrypt::GMix_Column(u8* column4) { MixWith(column4, 2, 3, 1, 1); }

void CMatrixCrypt::Inv_Mix_Column(u8* column4) { MixWith(column4, 14, 11, 13, 9); }

void CMatrixCrypt::EncryptByte(u8 value, const u8* k, u8* out4) {
  out4[0] = (value & 0x03) ^ k[3] ^ k[5];
  out4[1] = (value & 0x0C) ^ k[7] ^ k[0];
  out4[2] = (value & 0x30) ^ k[4] ^ k[2];
  out4[3] = (value & 0xC0) ^ k[6] ^ k[1];
  Inv_Mix_Column(out4);
}

u8 CMatrixCrypt::DecryptByte(const u8* in4, const u8* k) {
  u8 c[4] = {in4[0], in4[1], in4[2], in4[3]};
  GMix_Column(c);
  // The unmasked bytes hold separate bit pairs, so adding joins them without carries: 0xB4 comes
  // back as 0x00 + 0x04 + 0x30 + 0x80.
  return static_cast<u8>((c[0] ^ k[3] ^ k[5]) + (c[1] ^ k[7] ^ k[0]) + (c[2] ^ k[4] ^ k[2]) +
                         (c[3] ^ k[6] ^ k[1]));
}

}  // namespace Tokra
