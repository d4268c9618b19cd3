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
// Rho rotations and pi lane order along the pi walk starting at lane 1.
constexpr unsigned kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline u64 Rotl64(u64 x, unsigned n) { return (x << n) | (x >> (64 - n)); }

u64 *Lanes(KECCAK1600_CTX *c) { return &c->A[0][0]; }

void Absorb(KECCAK1600_CTX *c, const u8 *block) {
  u64 *s = Lanes(c);
  for (u64 i = 0; i < c->rate / 8; ++i) s[i] ^= LoadLe64(block + 8 * i);
  KeccakF1600(s);
}

}  // namespace

void KeccakF1600(u64 s[25]) {
  for (int round = 0; round < 24; ++round) {
    u64 bc[5];
    for (int x = 0; x < 5; ++x) bc[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    for (int x = 0; x < 5; ++x) {
      u64 t = bc[(x + 4) % 5] ^ Rotl64(bc[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) s[y + x] ^= t;
    }
    u64 t = s[1];
    for (int i = 0; i < 24; ++i) {
      unsigned j = kPi[i];
      u64 next = s[j];
      s[j] = Rotl64(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) bc[x] = s[y + x];
      for (int x = 0; x < 5; ++x) s[y + x] = bc[x] ^ (~bc[(x + 1) % 5] & bc[(x + 2) % 5]);
    }
    s[0] ^= kRoundConstants[round];
  }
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
