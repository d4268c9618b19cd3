#include "common/crypto/keccak.h"

#include <cstring>

#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

constexpr u64 kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline u64 Rotl64(u64 x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

u64 *Lanes(KECCAK1600_CTX *c) { return &c->A[0][0]; }

void Absorb(KECCAK1600_CTX *c, const u8 *block) {
  u64 *s = Lanes(c);
  for (u64 i = 0; i < c->rate / 8; ++i) s[i] ^= LoadLe64(block + 8 * i);
  KeccakF1600(s);
}

}  // namespace

void KeccakF1600(u64 s[25]) {
  u64 a[25];
  for (int i = 0; i < 25; ++i) a[i] = s[i];
  for (int round = 0; round < 24; ++round) {
    const u64 c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20], c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const u64 c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22], c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const u64 c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const u64 d0 = c4 ^ Rotl64(c1, 1), d1 = c0 ^ Rotl64(c2, 1), d2 = c1 ^ Rotl64(c3, 1);
    const u64 d3 = c2 ^ Rotl64(c4, 1), d4 = c3 ^ Rotl64(c0, 1);
    const u64 d[5] = {d0, d1, d2, d3, d4};
    u64 b[25];
    b[0] = (a[0] ^ d[0]);
    b[16] = Rotl64(a[5] ^ d[0], 36);
    b[7] = Rotl64(a[10] ^ d[0], 3);
    b[23] = Rotl64(a[15] ^ d[0], 41);
    b[14] = Rotl64(a[20] ^ d[0], 18);
    b[10] = Rotl64(a[1] ^ d[1], 1);
    b[1] = Rotl64(a[6] ^ d[1], 44);
    b[17] = Rotl64(a[11] ^ d[1], 10);
    b[8] = Rotl64(a[16] ^ d[1], 45);
    b[24] = Rotl64(a[21] ^ d[1], 2);
    b[20] = Rotl64(a[2] ^ d[2], 62);
    b[11] = Rotl64(a[7] ^ d[2], 6);
    b[2] = Rotl64(a[12] ^ d[2], 43);
    b[18] = Rotl64(a[17] ^ d[2], 15);
    b[9] = Rotl64(a[22] ^ d[2], 61);
    b[5] = Rotl64(a[3] ^ d[3], 28);
    b[21] = Rotl64(a[8] ^ d[3], 55);
    b[12] = Rotl64(a[13] ^ d[3], 25);
    b[3] = Rotl64(a[18] ^ d[3], 21);
    b[19] = Rotl64(a[23] ^ d[3], 56);
    b[15] = Rotl64(a[4] ^ d[4], 27);
    b[6] = Rotl64(a[9] ^ d[4], 20);
    b[22] = Rotl64(a[14] ^ d[4], 39);
    b[13] = Rotl64(a[19] ^ d[4], 8);
    b[4] = Rotl64(a[24] ^ d[4], 14);
    a[0] = b[0] ^ (~b[1] & b[2]);
    a[1] = b[1] ^ (~b[2] & b[3]);
    a[2] = b[2] ^ (~b[3] & b[4]);
    a[3] = b[3] ^ (~b[4] & b[0]);
    a[4] = b[4] ^ (~b[0] & b[1]);
    a[5] = b[5] ^ (~b[6] & b[7]);
    a[6] = b[6] ^ (~b[7] & b[8]);
    a[7] = b[7] ^ (~b[8] & b[9]);
    a[8] = b[8] ^ (~b[9] & b[5]);
    a[9] = b[9] ^ (~b[5] & b[6]);
    a[10] = b[10] ^ (~b[11] & b[12]);
    a[11] = b[11] ^ (~b[12] & b[13]);
    a[12] = b[12] ^ (~b[13] & b[14]);
    a[13] = b[13] ^ (~b[14] & b[10]);
    a[14] = b[14] ^ (~b[10] & b[11]);
    a[15] = b[15] ^ (~b[16] & b[17]);
    a[16] = b[16] ^ (~b[17] & b[18]);
    a[17] = b[17] ^ (~b[18] & b[19]);
    a[18] = b[18] ^ (~b[19] & b[15]);
    a[19] = b[19] ^ (~b[15] & b[16]);
    a[20] = b[20] ^ (~b[21] & b[22]);
    a[21] = b[21] ^ (~b[22] & b[23]);
    a[22] = b[22] ^ (~b[23] & b[24]);
    a[23] = b[23] ^ (~b[24] & b[20]);
    a[24] = b[24] ^ (~b[20] & b[21]);
    a[0] ^= kRoundConstants[round];
  }
  for (int i = 0; i < 25; ++i) s[i] = a[i];
}

int SHA3_Init(KECCAK1600_CTX *c, u64 mdLen, u8 pad) {
  if (mdLen < 16 || mdLen > 100) return 0;
  std::memset(c, 0, sizeof(*c));
  c->rate = 200 - 2 * mdLen;
  c->mdLen = mdLen;
  c->pad = pad;
  return 1;
}

int SHA3_Update(KECCAK1600_CTX *c, const void *data, u64 len) {
  const u8 *p = static_cast<const u8 *>(data);
  u64 low = c->bitsLow + (len << 3);
  c->bitsHigh += (len >> 61) + (low < c->bitsLow ? 1 : 0);
  c->bitsLow = low;
  if (len == 0) return 1;
  if (c->held != 0) {
    u64 room = c->rate - c->held;
    if (len < room) {
      std::memcpy(c->buf + c->held, p, len);
      c->held += len;
      return 1;
    }
    std::memcpy(c->buf + c->held, p, room);
    Absorb(c, c->buf);
    c->held = 0;
    p += room;
    len -= room;
  }
  while (len >= c->rate) {
    Absorb(c, p);
    p += c->rate;
    len -= c->rate;
  }
  if (len != 0) {
    std::memcpy(c->buf, p, len);
    c->held = len;
  }
  return 1;
}

int SHA3_Final(KECCAK1600_CTX *c, u8 *digest) {
  std::memset(c->buf + c->held, 0, c->rate - c->held);
  c->buf[c->held] = c->pad;
  c->buf[c->rate - 1] |= 0x80;
  Absorb(c, c->buf);
  c->held = 0;
  Wipe(c->buf, sizeof(c->buf));
  // Every digest length in use fits in one rate block.
  u8 out[200];
  SHA3_ReadState(c, out);
  std::memcpy(digest, out, c->mdLen);
  Wipe(out, sizeof(out));
  return 1;
}

void SHA3_ReadState(const KECCAK1600_CTX *c, u8 *out) {
  const u64 *s = &c->A[0][0];
  for (int i = 0; i < 25; ++i) StoreLe64(out + 8 * i, s[i]);
}

void SHA3_GetIv(KECCAK1600_CTX *c, u8 *out, u64 *count) {
  if (out != nullptr) SHA3_ReadState(c, out);
  if (count != nullptr) *count = SHA3_ByteCount(c);
  SHA3_Init(c, c->mdLen, c->pad);
}

void SHA3_SetIv(KECCAK1600_CTX *c, const u8 *in, u64 count) {
  u64 *s = Lanes(c);
  for (int i = 0; i < 25; ++i) s[i] = LoadLe64(in + 8 * i);
  c->bitsLow = count << 3;
  c->bitsHigh = count >> 61;
  c->held = 0;
  std::memset(c->buf, 0, sizeof(c->buf));
}

}  // namespace qecrypto
