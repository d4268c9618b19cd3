#include "common/crypto/keccak.h"

#include <cstring>

#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

inline u64 Rotl64(u64 x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

u64 *Lanes(KECCAK1600_CTX *c) { return &c->A[0][0]; }

// Rotation amounts of the rho step, by row y and column x.
constexpr unsigned kRho[5][5] = {{0, 1, 62, 28, 27},
                                 {36, 44, 6, 55, 20},
                                 {3, 10, 43, 25, 39},
                                 {41, 45, 15, 21, 8},
                                 {18, 2, 61, 56, 14}};

// One round from A into R (theta, rho, pi, chi, iota), on the lane-complemented state: six lanes are held
// inverted, which turns most of chi's and-not operations into plain and or or.
inline void Round(u64 R[5][5], const u64 A[5][5], int round) {
  u64 C[5], D[5];
  for (int x = 0; x < 5; ++x) C[x] = A[0][x] ^ A[1][x] ^ A[2][x] ^ A[3][x] ^ A[4][x];
  for (int x = 0; x < 5; ++x) D[x] = Rotl64(C[(x + 1) % 5], 1) ^ C[(x + 4) % 5];

  C[0] = A[0][0] ^ D[0];
  C[1] = Rotl64(A[1][1] ^ D[1], kRho[1][1]);
  C[2] = Rotl64(A[2][2] ^ D[2], kRho[2][2]);
  C[3] = Rotl64(A[3][3] ^ D[3], kRho[3][3]);
  C[4] = Rotl64(A[4][4] ^ D[4], kRho[4][4]);
  R[0][0] = C[0] ^ (C[1] | C[2]) ^ kKeccakRoundConstants[round];
  R[0][1] = C[1] ^ (~C[2] | C[3]);
  R[0][2] = C[2] ^ (C[3] & C[4]);
  R[0][3] = C[3] ^ (C[4] | C[0]);
  R[0][4] = C[4] ^ (C[0] & C[1]);

  C[0] = Rotl64(A[0][3] ^ D[3], kRho[0][3]);
  C[1] = Rotl64(A[1][4] ^ D[4], kRho[1][4]);
  C[2] = Rotl64(A[2][0] ^ D[0], kRho[2][0]);
  C[3] = Rotl64(A[3][1] ^ D[1], kRho[3][1]);
  C[4] = Rotl64(A[4][2] ^ D[2], kRho[4][2]);
  R[1][0] = C[0] ^ (C[1] | C[2]);
  R[1][1] = C[1] ^ (C[2] & C[3]);
  R[1][2] = C[2] ^ (C[3] | ~C[4]);
  R[1][3] = C[3] ^ (C[4] | C[0]);
  R[1][4] = C[4] ^ (C[0] & C[1]);

  C[0] = Rotl64(A[0][1] ^ D[1], kRho[0][1]);
  C[1] = Rotl64(A[1][2] ^ D[2], kRho[1][2]);
  C[2] = Rotl64(A[2][3] ^ D[3], kRho[2][3]);
  C[3] = Rotl64(A[3][4] ^ D[4], kRho[3][4]);
  C[4] = Rotl64(A[4][0] ^ D[0], kRho[4][0]);
  R[2][0] = C[0] ^ (C[1] | C[2]);
  R[2][1] = C[1] ^ (C[2] & C[3]);
  R[2][2] = C[2] ^ (~C[3] & C[4]);
  R[2][3] = ~C[3] ^ (C[4] | C[0]);
  R[2][4] = C[4] ^ (C[0] & C[1]);

  C[0] = Rotl64(A[0][4] ^ D[4], kRho[0][4]);
  C[1] = Rotl64(A[1][0] ^ D[0], kRho[1][0]);
  C[2] = Rotl64(A[2][1] ^ D[1], kRho[2][1]);
  C[3] = Rotl64(A[3][2] ^ D[2], kRho[3][2]);
  C[4] = Rotl64(A[4][3] ^ D[3], kRho[4][3]);
  R[3][0] = C[0] ^ (C[1] & C[2]);
  R[3][1] = C[1] ^ (C[2] | C[3]);
  R[3][2] = C[2] ^ (~C[3] | C[4]);
  R[3][3] = ~C[3] ^ (C[4] & C[0]);
  R[3][4] = C[4] ^ (C[0] | C[1]);

  C[0] = Rotl64(A[0][2] ^ D[2], kRho[0][2]);
  C[1] = Rotl64(A[1][3] ^ D[3], kRho[1][3]);
  C[2] = Rotl64(A[2][4] ^ D[4], kRho[2][4]);
  C[3] = Rotl64(A[3][0] ^ D[0], kRho[3][0]);
  C[4] = Rotl64(A[4][1] ^ D[1], kRho[4][1]);
  R[4][0] = C[0] ^ (~C[1] & C[2]);
  R[4][1] = ~C[1] ^ (C[2] | C[3]);
  R[4][2] = C[2] ^ (C[3] & C[4]);
  R[4][3] = C[3] ^ (C[4] | C[0]);
  R[4][4] = C[4] ^ (C[0] & C[1]);
}

// The lanes the complemented form holds inverted, as (row, column).
void Complement(u64 A[5][5]) {
  A[0][1] = ~A[0][1];
  A[0][2] = ~A[0][2];
  A[1][3] = ~A[1][3];
  A[2][2] = ~A[2][2];
  A[3][2] = ~A[3][2];
  A[4][0] = ~A[4][0];
}

}  // namespace

namespace {

// The 24 rounds on the lane-complemented state, two rounds a step without copying.
inline void PermuteComplemented(u64 (&a)[5][5]) {
  u64 t[5][5];
  for (int round = 0; round < 24; round += 2) {
    Round(t, a, round);
    Round(a, t, round + 1);
  }
}

}  // namespace

void KeccakF1600Portable(u64 s[25]) {
  u64 a[5][5];
  std::memcpy(a, s, sizeof(a));
  Complement(a);
  PermuteComplemented(a);
  Complement(a);
  std::memcpy(s, a, sizeof(a));
}

// The state stays complemented in local lanes from one block to the next (complementing commutes with the
// input's XOR), so a long input is copied in, complemented and copied out once.
void KeccakAbsorbPortable(u64 s[25], const u8 *data, size_t blocks, size_t rateLanes) {
  u64 a[5][5];
  std::memcpy(a, s, sizeof(a));
  Complement(a);
  for (size_t block = 0; block < blocks; ++block, data += 8 * rateLanes) {
    for (size_t i = 0; i < rateLanes; ++i) a[i / 5][i % 5] ^= LoadLe64(data + 8 * i);
    PermuteComplemented(a);
  }
  Complement(a);
  std::memcpy(s, a, sizeof(a));
}

namespace {

// The forms for the processor, chosen at the first use through plain pointers (no resolver runs while the
// library is loaded).
struct Forms {
  void (*permute)(u64 *);
  void (*absorb)(u64 *, const u8 *, size_t, size_t);
};

const Forms &Chosen() {
  static const Forms forms = ProcessorHasAvx512() ? Forms{KeccakF1600Avx512, KeccakAbsorbAvx512}
                                                  : Forms{KeccakF1600Portable, KeccakAbsorbPortable};
  return forms;
}

void Absorb(KECCAK1600_CTX *c, const u8 *data, size_t blocks) { Chosen().absorb(Lanes(c), data, blocks, c->rate / 8); }

}  // namespace

void KeccakF1600(u64 s[25]) { Chosen().permute(s); }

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
    Absorb(c, c->buf, 1);
    c->held = 0;
    p += room;
    len -= room;
  }
  if (len >= c->rate) {
    const u64 blocks = len / c->rate;
    Absorb(c, p, blocks);
    p += blocks * c->rate;
    len -= blocks * c->rate;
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
  Absorb(c, c->buf, 1);
  c->held = 0;
  Wipe(c->buf, c->rate);
  // Every digest length in use fits in one rate block: the digest is the first lanes, little-endian.
  const u64 *s = Lanes(c);
  u64 i = 0;
  for (; 8 * i + 8 <= c->mdLen; ++i) StoreLe64(digest + 8 * i, s[i]);
  for (u64 k = 8 * i; k < c->mdLen; ++k) digest[k] = u8(s[i] >> (8 * (k - 8 * i)));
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
