// AES rounds without tables and without branches on data, for processors without AES instructions. The
// state is bitsliced: plane k holds bit k of each of the 16 state bytes (bit b for byte b, byte b being row
// b % 4 of column b / 4). The S-box is computed (inversion in GF(2^8) as x^254, then the affine map), so no
// memory access depends on the key or the data.
#include <cstring>

#include "common/crypto/aes_internal.h"
#include "common/crypto/wipe.h"

namespace qecrypto::aes {
namespace {

using Planes = u32[8];
constexpr u32 kAll = 0xFFFF;

void ToPlanes(const u8 *bytes, u32 count, Planes out) {
  for (int k = 0; k < 8; ++k) {
    u32 plane = 0;
    for (u32 b = 0; b < count; ++b) plane |= u32((bytes[b] >> k) & 1) << b;
    out[k] = plane;
  }
}

void FromPlanes(const Planes in, u32 count, u8 *bytes) {
  for (u32 b = 0; b < count; ++b) {
    u32 v = 0;
    for (int k = 0; k < 8; ++k) v |= ((in[k] >> b) & 1) << k;
    bytes[b] = u8(v);
  }
}

// x^8 = x^4 + x^3 + x + 1, applied from the top down.
void Reduce(u32 t[15], Planes out) {
  for (int k = 14; k >= 8; --k) {
    t[k - 4] ^= t[k];
    t[k - 5] ^= t[k];
    t[k - 7] ^= t[k];
    t[k - 8] ^= t[k];
  }
  for (int k = 0; k < 8; ++k) out[k] = t[k];
}

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, plane by plane.
void Multiply(const Planes a, const Planes b, Planes out) {
  u32 t[15] = {};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) t[i + j] ^= a[i] & b[j];
  Reduce(t, out);
}

void Square(const Planes a, Planes out) {
  u32 t[15] = {};
  for (int i = 0; i < 8; ++i) t[2 * i] = a[i];
  Reduce(t, out);
}

// x^254, the inverse of x (0 stays 0): x^2, x^3, x^12, x^15, x^240, x^252, x^254.
void Invert(Planes x) {
  Planes x2, x3, x12, x15, t;
  Square(x, x2);
  Multiply(x2, x, x3);
  Square(x3, t);
  Square(t, x12);
  Multiply(x12, x3, x15);
  Square(x15, t);
  for (int i = 0; i < 3; ++i) Square(t, t);
  Multiply(t, x12, t);
  Multiply(t, x2, x);
}

void SubBytes(Planes s) {
  Invert(s);
  Planes b;
  std::memcpy(b, s, sizeof(b));
  for (int i = 0; i < 8; ++i) s[i] = b[i] ^ b[(i + 4) % 8] ^ b[(i + 5) % 8] ^ b[(i + 6) % 8] ^ b[(i + 7) % 8];
  for (int i : {0, 1, 5, 6}) s[i] ^= kAll;  // 0x63
}

void InvSubBytes(Planes s) {
  Planes b;
  std::memcpy(b, s, sizeof(b));
  for (int i = 0; i < 8; ++i) s[i] = b[(i + 2) % 8] ^ b[(i + 5) % 8] ^ b[(i + 7) % 8];
  for (int i : {0, 2}) s[i] ^= kAll;  // 0x05
  Invert(s);
}

u32 RowsOf(u32 plane, int row, bool inverse) {
  u32 x = plane & (0x1111u << row);
  unsigned n = unsigned(4 * row);
  if (n == 0) return x;
  u32 r = inverse ? (x << n) | (x >> (16 - n)) : (x >> n) | (x << (16 - n));
  return r & kAll;
}

void ShiftRows(Planes s, bool inverse) {
  for (int k = 0; k < 8; ++k)
    s[k] = RowsOf(s[k], 0, inverse) | RowsOf(s[k], 1, inverse) | RowsOf(s[k], 2, inverse) | RowsOf(s[k], 3, inverse);
}

// Row r of each column takes row r + 1 (mod 4), or r + 2.
u32 Rotate1(u32 x) { return ((x >> 1) & 0x7777) | ((x << 3) & 0x8888); }
u32 Rotate2(u32 x) { return ((x >> 2) & 0x3333) | ((x << 2) & 0xCCCC); }

void Xtime(const Planes t, Planes out) {
  out[0] = t[7];
  out[1] = t[0] ^ t[7];
  out[2] = t[1];
  out[3] = t[2] ^ t[7];
  out[4] = t[3] ^ t[7];
  out[5] = t[4];
  out[6] = t[5];
  out[7] = t[6];
}

// b[r] = 2 (a[r] ^ a[r+1]) ^ a[r+1] ^ a[r+2] ^ a[r+3] in every column.
void MixColumns(Planes s) {
  Planes t, x;
  for (int k = 0; k < 8; ++k) t[k] = s[k] ^ Rotate1(s[k]);
  Xtime(t, x);
  for (int k = 0; k < 8; ++k) {
    u32 r1 = Rotate1(s[k]), r2 = Rotate2(s[k]);
    s[k] = x[k] ^ r1 ^ r2 ^ Rotate1(r2);
  }
}

// InvMixColumns is MixColumns after a[r] ^= 4 (a[r] ^ a[r+2]).
void InvMixColumns(Planes s) {
  Planes t, x, y;
  for (int k = 0; k < 8; ++k) t[k] = s[k] ^ Rotate2(s[k]);
  Xtime(t, x);
  Xtime(x, y);
  for (int k = 0; k < 8; ++k) s[k] ^= y[k];
  MixColumns(s);
}

void AddKey(Planes s, const Planes k) {
  for (int i = 0; i < 8; ++i) s[i] ^= k[i];
}

struct SlicedKeys {
  u32 k[15][8];
  u32 rounds;
  explicit SlicedKeys(const RoundKeyBytes &in) : k(), rounds(in.rounds) {
    for (u32 r = 0; r <= rounds; ++r) ToPlanes(in.bytes[r], 16, k[r]);
  }
  ~SlicedKeys() { Wipe(k, sizeof(k)); }
};

// Decryption is the equivalent inverse cipher: the decryption schedule carries InvMixColumns in its inner
// keys, so both directions have the same shape.
void CryptBlock(const SlicedKeys &k, bool inverse, const u8 *in, u8 *out) {
  Planes s;
  ToPlanes(in, 16, s);
  AddKey(s, k.k[0]);
  for (u32 r = 1; r <= k.rounds; ++r) {
    if (inverse) InvSubBytes(s);
    else SubBytes(s);
    ShiftRows(s, inverse);
    if (r != k.rounds) {
      if (inverse) InvMixColumns(s);
      else MixColumns(s);
    }
    AddKey(s, k.k[r]);
  }
  FromPlanes(s, 16, out);
  Wipe(s, sizeof(s));
}

void Run(const RoundKeyBytes &rk, bool cbc, bool decrypt, const u8 *chain, const u8 *in, u32 len, u8 *out) {
  SlicedKeys k(rk);
  u8 c[16], block[16];
  std::memcpy(c, chain, 16);
  for (u32 off = 0; off < len; off += 16) {
    // CBC chains on the ciphertext: the output when encrypting, the input (kept before an in-place write)
    // when decrypting.
    for (int i = 0; i < 16; ++i) block[i] = u8(in[off + i] ^ (cbc && !decrypt ? c[i] : 0));
    u8 input[16];
    std::memcpy(input, in + off, 16);
    CryptBlock(k, decrypt, block, out + off);
    if (cbc && decrypt)
      for (int i = 0; i < 16; ++i) out[off + i] ^= c[i];
    std::memcpy(c, decrypt ? input : out + off, 16);
    Wipe(input, sizeof(input));
  }
  Wipe(block, sizeof(block));
  Wipe(c, sizeof(c));
}

void Encrypt(const RoundKeyBytes &rk, bool cbc, const u8 *chain, const u8 *in, u32 len, u8 *out) {
  Run(rk, cbc, false, chain, in, len, out);
}
void Decrypt(const RoundKeyBytes &rk, bool cbc, const u8 *chain, const u8 *in, u32 len, u8 *out) {
  Run(rk, cbc, true, chain, in, len, out);
}

// A word as the first column of a state (most significant byte in row 0), through one step.
u32 OnColumn(u32 w, void (*step)(Planes)) {
  u8 column[16] = {};
  StoreBe32(column, w);
  Planes s;
  ToPlanes(column, 16, s);
  step(s);
  FromPlanes(s, 16, column);
  return LoadBe32(column);
}

u32 SubWord(u32 w) { return OnColumn(w, SubBytes); }
u32 InvMixColumn(u32 w) { return OnColumn(w, InvMixColumns); }

}  // namespace

const Engine &PortableEngine() {
  static const Engine engine{Encrypt, Decrypt, SubWord, InvMixColumn};
  return engine;
}

}  // namespace qecrypto::aes
