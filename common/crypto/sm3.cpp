/*
 * Computes SM3 digests over data that arrives in pieces of any length. Input first tops up a
 * partly filled 64-byte buffer, then whole blocks are compressed straight from the caller's
 * memory, and the rest waits in the buffer. The context carries the chaining words, a 64-bit block
 * count and the number of waiting bytes between calls; finishing turns the last two into the
 * padding and length field. A context must be initialised or loaded with a saved chaining value
 * before data is added, and initialised again after finishing. Saving and loading work on whole
 * blocks only.
 */
#include "common/crypto/sm3.h"

#include <cstring>

#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

// The standard's starting chaining value. Words are kept as native integers; big-endian conversion
// happens only where bytes are loaded or stored.
constexpr u32 kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                        0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Round constants T_j rotated left by j (mod 32), as the compression uses them.
struct RoundConstants {
  u32 k[64];
  // Being constexpr, the table is built at compile time. The k() initialiser is needed because
  // older language rules forbid a constexpr constructor that leaves a member uninitialised.
  constexpr RoundConstants() : k() {
    for (int j = 0; j < 64; ++j) {
      u32 t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
      unsigned n = unsigned(j) % 32;
      // The n == 0 case avoids a shift by 32, which is undefined; it occurs at j = 0 and j = 32.
      // For j = 1, 0x79CC4519 becomes 0xF3988A32.
      k[j] = n == 0 ? t : (t << n) | (t >> (32 - n));
    }
  }
};
constexpr RoundConstants kRound;

// n must be 1 to 31, since 0 would shift right by 32. The callers here pass constants within that
// range.
inline u32 Rotl(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
// P0 mixes the second temporary of a round, while P1 below is used only in the message expansion.
// Swapping them would still compile but give wrong digests.
inline u32 P0(u32 x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline u32 P1(u32 x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

// One round, with the eight words renamed by the caller instead of moved.
#define SM3_ROUND(A, B, C, D, E, F, G, H, WJ, WJ4, j, FF, GG)   \
  do {                                                          \
    u32 a12 = Rotl(A, 12);                                      \
    u32 ss1 = Rotl(a12 + E + kRound.k[j], 7);                   \
    u32 ss2 = ss1 ^ a12;                                        \
    u32 tt1 = FF(A, B, C) + D + ss2 + ((WJ) ^ (WJ4));      \
    u32 tt2 = GG(E, F, G) + H + ss1 + (WJ);                     \
    B = Rotl(B, 9);                                             \
    D = tt1;                                                    \
    F = Rotl(F, 19);                                            \
    H = P0(tt2);                                                \
  } while (0)

// Boolean functions for rounds 0 to 15; the FF1 and GG1 pair takes over from round 16. The macros
// may evaluate an argument more than once, so pass plain variables.
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: a result bit is 1 when at least two of the three inputs are 1. This form needs
// one operation fewer than OR-ing three ANDs.
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
// Bitwise choice: where x is 1 the result is z ^ y ^ z = y, and where x is 0 it is z.
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Fully unrolled: the expansion word for round j + 4 is computed just before round j, so the expansion's
// work overlaps the rounds' dependency chain.
void Compress(u32 state[8], const u8 *p, size_t blocks) {
  // The chaining value runs from block to block through state. With blocks = 0 nothing is read and
  // state stays as it was.
  while (blocks-- > 0) {
    const u32 w0 = LoadBe32(p + 0);
    const u32 w1 = LoadBe32(p + 4);
    const u32 w2 = LoadBe32(p + 8);
    const u32 w3 = LoadBe32(p + 12);
    const u32 w4 = LoadBe32(p + 16);
    const u32 w5 = LoadBe32(p + 20);
    const u32 w6 = LoadBe32(p + 24);
    const u32 w7 = LoadBe32(p + 28);
    const u32 w8 = LoadBe32(p + 32);
    const u32 w9 = LoadBe32(p + 36);
    const u32 w10 = LoadBe32(p + 40);
    const u32 w11 = LoadBe32(p + 44);
    const u32 w12 = LoadBe32(p + 48);
    const u32 w13 = LoadBe32(p + 52);
    const u32 w14 = LoadBe32(p + 56);
    const u32 w15 = LoadBe32(p + 60);
    // The rounds work on copies because the old chaining value is needed again for the XOR at the
    // end of the block.
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    // Rounds 0 to 11 need words only up to w15, all of them direct input, so no expansion is
    // required yet. The second word, four places ahead, is XORed with the first inside the round.
    SM3_ROUND(a, b, c, d, e, f, g, h, w0, w4, 0, FF0, GG0);
    // The previous round left its new A in d and its new E in h, so those names move to the front
    // of each half. The names return to their starting places every four rounds; changing one
    // call's order breaks all that follow.
    SM3_ROUND(d, a, b, c, h, e, f, g, w1, w5, 1, FF0, GG0);
    SM3_ROUND(c, d, a, b, g, h, e, f, w2, w6, 2, FF0, GG0);
    SM3_ROUND(b, c, d, a, f, g, h, e, w3, w7, 3, FF0, GG0);
    SM3_ROUND(a, b, c, d, e, f, g, h, w4, w8, 4, FF0, GG0);
    SM3_ROUND(d, a, b, c, h, e, f, g, w5, w9, 5, FF0, GG0);
    SM3_ROUND(c, d, a, b, g, h, e, f, w6, w10, 6, FF0, GG0);
    SM3_ROUND(b, c, d, a, f, g, h, e, w7, w11, 7, FF0, GG0);
    SM3_ROUND(a, b, c, d, e, f, g, h, w8, w12, 8, FF0, GG0);
    SM3_ROUND(d, a, b, c, h, e, f, g, w9, w13, 9, FF0, GG0);
    SM3_ROUND(c, d, a, b, g, h, e, f, w10, w14, 10, FF0, GG0);
    SM3_ROUND(b, c, d, a, f, g, h, e, w11, w15, 11, FF0, GG0);
    // Expansion of word n reads words n-16, n-9, n-3, n-13 and n-6, here 0, 7, 13, 3 and 10. It
    // must come before the next round, which takes w16 as its second word.
    const u32 w16 = P1(w0 ^ w7 ^ Rotl(w13, 15)) ^ Rotl(w3, 7) ^ w10;
    SM3_ROUND(a, b, c, d, e, f, g, h, w12, w16, 12, FF0, GG0);
    const u32 w17 = P1(w1 ^ w8 ^ Rotl(w14, 15)) ^ Rotl(w4, 7) ^ w11;
    SM3_ROUND(d, a, b, c, h, e, f, g, w13, w17, 13, FF0, GG0);
    const u32 w18 = P1(w2 ^ w9 ^ Rotl(w15, 15)) ^ Rotl(w5, 7) ^ w12;
    SM3_ROUND(c, d, a, b, g, h, e, f, w14, w18, 14, FF0, GG0);
    const u32 w19 = P1(w3 ^ w10 ^ Rotl(w16, 15)) ^ Rotl(w6, 7) ^ w13;
    SM3_ROUND(b, c, d, a, f, g, h, e, w15, w19, 15, FF0, GG0);
    const u32 w20 = P1(w4 ^ w11 ^ Rotl(w17, 15)) ^ Rotl(w7, 7) ^ w14;
    // From here the rounds use majority and choice. The constant in kRound changes at the same
    // index, so the two switches have to stay aligned.
    SM3_ROUND(a, b, c, d, e, f, g, h, w16, w20, 16, FF1, GG1);
    const u32 w21 = P1(w5 ^ w12 ^ Rotl(w18, 15)) ^ Rotl(w8, 7) ^ w15;
    SM3_ROUND(d, a, b, c, h, e, f, g, w17, w21, 17, FF1, GG1);
    const u32 w22 = P1(w6 ^ w13 ^ Rotl(w19, 15)) ^ Rotl(w9, 7) ^ w16;
    SM3_ROUND(c, d, a, b, g, h, e, f, w18, w22, 18, FF1, GG1);
    const u32 w23 = P1(w7 ^ w14 ^ Rotl(w20, 15)) ^ Rotl(w10, 7) ^ w17;
    SM3_ROUND(b, c, d, a, f, g, h, e, w19, w23, 19, FF1, GG1);
    const u32 w24 = P1(w8 ^ w15 ^ Rotl(w21, 15)) ^ Rotl(w11, 7) ^ w18;
    SM3_ROUND(a, b, c, d, e, f, g, h, w20, w24, 20, FF1, GG1);
    const u32 w25 = P1(w9 ^ w16 ^ Rotl(w22, 15)) ^ Rotl(w12, 7) ^ w19;
    SM3_ROUND(d, a, b, c, h, e, f, g, w21, w25, 21, FF1, GG1);
    const u32 w26 = P1(w10 ^ w17 ^ Rotl(w23, 15)) ^ Rotl(w13, 7) ^ w20;
    SM3_ROUND(c, d, a, b, g, h, e, f, w22, w26, 22, FF1, GG1);
    const u32 w27 = P1(w11 ^ w18 ^ Rotl(w24, 15)) ^ Rotl(w14, 7) ^ w21;
    SM3_ROUND(b, c, d, a, f, g, h, e, w23, w27, 23, FF1, GG1);
    const u32 w28 = P1(w12 ^ w19 ^ Rotl(w25, 15)) ^ Rotl(w15, 7) ^ w22;
    SM3_ROUND(a, b, c, d, e, f, g, h, w24, w28, 24, FF1, GG1);
    const u32 w29 = P1(w13 ^ w20 ^ Rotl(w26, 15)) ^ Rotl(w16, 7) ^ w23;
    SM3_ROUND(d, a, b, c, h, e, f, g, w25, w29, 25, FF1, GG1);
    const u32 w30 = P1(w14 ^ w21 ^ Rotl(w27, 15)) ^ Rotl(w17, 7) ^ w24;
    SM3_ROUND(c, d, a, b, g, h, e, f, w26, w30, 26, FF1, GG1);
    const u32 w31 = P1(w15 ^ w22 ^ Rotl(w28, 15)) ^ Rotl(w18, 7) ^ w25;
    SM3_ROUND(b, c, d, a, f, g, h, e, w27, w31, 27, FF1, GG1);
    const u32 w32 = P1(w16 ^ w23 ^ Rotl(w29, 15)) ^ Rotl(w19, 7) ^ w26;
    SM3_ROUND(a, b, c, d, e, f, g, h, w28, w32, 28, FF1, GG1);
    const u32 w33 = P1(w17 ^ w24 ^ Rotl(w30, 15)) ^ Rotl(w20, 7) ^ w27;
    SM3_ROUND(d, a, b, c, h, e, f, g, w29, w33, 29, FF1, GG1);
    const u32 w34 = P1(w18 ^ w25 ^ Rotl(w31, 15)) ^ Rotl(w21, 7) ^ w28;
    SM3_ROUND(c, d, a, b, g, h, e, f, w30, w34, 30, FF1, GG1);
    const u32 w35 = P1(w19 ^ w26 ^ Rotl(w32, 15)) ^ Rotl(w22, 7) ^ w29;
    SM3_ROUND(b, c, d, a, f, g, h, e, w31, w35, 31, FF1, GG1);
    const u32 w36 = P1(w20 ^ w27 ^ Rotl(w33, 15)) ^ Rotl(w23, 7) ^ w30;
    // The rotation of the round constant starts over here: 32 mod 32 is 0, so this round uses
    // 0x7A879D8A unrotated.
    SM3_ROUND(a, b, c, d, e, f, g, h, w32, w36, 32, FF1, GG1);
    const u32 w37 = P1(w21 ^ w28 ^ Rotl(w34, 15)) ^ Rotl(w24, 7) ^ w31;
    SM3_ROUND(d, a, b, c, h, e, f, g, w33, w37, 33, FF1, GG1);
    const u32 w38 = P1(w22 ^ w29 ^ Rotl(w35, 15)) ^ Rotl(w25, 7) ^ w32;
    SM3_ROUND(c, d, a, b, g, h, e, f, w34, w38, 34, FF1, GG1);
    const u32 w39 = P1(w23 ^ w30 ^ Rotl(w36, 15)) ^ Rotl(w26, 7) ^ w33;
    SM3_ROUND(b, c, d, a, f, g, h, e, w35, w39, 35, FF1, GG1);
    const u32 w40 = P1(w24 ^ w31 ^ Rotl(w37, 15)) ^ Rotl(w27, 7) ^ w34;
    SM3_ROUND(a, b, c, d, e, f, g, h, w36, w40, 36, FF1, GG1);
    const u32 w41 = P1(w25 ^ w32 ^ Rotl(w38, 15)) ^ Rotl(w28, 7) ^ w35;
    SM3_ROUND(d, a, b, c, h, e, f, g, w37, w41, 37, FF1, GG1);
    const u32 w42 = P1(w26 ^ w33 ^ Rotl(w39, 15)) ^ Rotl(w29, 7) ^ w36;
    SM3_ROUND(c, d, a, b, g, h, e, f, w38, w42, 38, FF1, GG1);
    const u32 w43 = P1(w27 ^ w34 ^ Rotl(w40, 15)) ^ Rotl(w30, 7) ^ w37;
    SM3_ROUND(b, c, d, a, f, g, h, e, w39, w43, 39, FF1, GG1);
    const u32 w44 = P1(w28 ^ w35 ^ Rotl(w41, 15)) ^ Rotl(w31, 7) ^ w38;
    SM3_ROUND(a, b, c, d, e, f, g, h, w40, w44, 40, FF1, GG1);
    const u32 w45 = P1(w29 ^ w36 ^ Rotl(w42, 15)) ^ Rotl(w32, 7) ^ w39;
    SM3_ROUND(d, a, b, c, h, e, f, g, w41, w45, 41, FF1, GG1);
    const u32 w46 = P1(w30 ^ w37 ^ Rotl(w43, 15)) ^ Rotl(w33, 7) ^ w40;
    SM3_ROUND(c, d, a, b, g, h, e, f, w42, w46, 42, FF1, GG1);
    const u32 w47 = P1(w31 ^ w38 ^ Rotl(w44, 15)) ^ Rotl(w34, 7) ^ w41;
    SM3_ROUND(b, c, d, a, f, g, h, e, w43, w47, 43, FF1, GG1);
    const u32 w48 = P1(w32 ^ w39 ^ Rotl(w45, 15)) ^ Rotl(w35, 7) ^ w42;
    SM3_ROUND(a, b, c, d, e, f, g, h, w44, w48, 44, FF1, GG1);
    const u32 w49 = P1(w33 ^ w40 ^ Rotl(w46, 15)) ^ Rotl(w36, 7) ^ w43;
    SM3_ROUND(d, a, b, c, h, e, f, g, w45, w49, 45, FF1, GG1);
    const u32 w50 = P1(w34 ^ w41 ^ Rotl(w47, 15)) ^ Rotl(w37, 7) ^ w44;
    SM3_ROUND(c, d, a, b, g, h, e, f, w46, w50, 46, FF1, GG1);
    const u32 w51 = P1(w35 ^ w42 ^ Rotl(w48, 15)) ^ Rotl(w38, 7) ^ w45;
    SM3_ROUND(b, c, d, a, f, g, h, e, w47, w51, 47, FF1, GG1);
    const u32 w52 = P1(w36 ^ w43 ^ Rotl(w49, 15)) ^ Rotl(w39, 7) ^ w46;
    SM3_ROUND(a, b, c, d, e, f, g, h, w48, w52, 48, FF1, GG1);
    const u32 w53 = P1(w37 ^ w44 ^ Rotl(w50, 15)) ^ Rotl(w40, 7) ^ w47;
    SM3_ROUND(d, a, b, c, h, e, f, g, w49, w53, 49, FF1, GG1);
    const u32 w54 = P1(w38 ^ w45 ^ Rotl(w51, 15)) ^ Rotl(w41, 7) ^ w48;
    SM3_ROUND(c, d, a, b, g, h, e, f, w50, w54, 50, FF1, GG1);
    const u32 w55 = P1(w39 ^ w46 ^ Rotl(w52, 15)) ^ Rotl(w42, 7) ^ w49;
    SM3_ROUND(b, c, d, a, f, g, h, e, w51, w55, 51, FF1, GG1);
    const u32 w56 = P1(w40 ^ w47 ^ Rotl(w53, 15)) ^ Rotl(w43, 7) ^ w50;
    SM3_ROUND(a, b, c, d, e, f, g, h, w52, w56, 52, FF1, GG1);
    const u32 w57 = P1(w41 ^ w48 ^ Rotl(w54, 15)) ^ Rotl(w44, 7) ^ w51;
    SM3_ROUND(d, a, b, c, h, e, f, g, w53, w57, 53, FF1, GG1);
    const u32 w58 = P1(w42 ^ w49 ^ Rotl(w55, 15)) ^ Rotl(w45, 7) ^ w52;
    SM3_ROUND(c, d, a, b, g, h, e, f, w54, w58, 54, FF1, GG1);
    const u32 w59 = P1(w43 ^ w50 ^ Rotl(w56, 15)) ^ Rotl(w46, 7) ^ w53;
    SM3_ROUND(b, c, d, a, f, g, h, e, w55, w59, 55, FF1, GG1);
    const u32 w60 = P1(w44 ^ w51 ^ Rotl(w57, 15)) ^ Rotl(w47, 7) ^ w54;
    SM3_ROUND(a, b, c, d, e, f, g, h, w56, w60, 56, FF1, GG1);
    const u32 w61 = P1(w45 ^ w52 ^ Rotl(w58, 15)) ^ Rotl(w48, 7) ^ w55;
    SM3_ROUND(d, a, b, c, h, e, f, g, w57, w61, 57, FF1, GG1);
    const u32 w62 = P1(w46 ^ w53 ^ Rotl(w59, 15)) ^ Rotl(w49, 7) ^ w56;
    SM3_ROUND(c, d, a, b, g, h, e, f, w58, w62, 58, FF1, GG1);
    const u32 w63 = P1(w47 ^ w54 ^ Rotl(w60, 15)) ^ Rotl(w50, 7) ^ w57;
    SM3_ROUND(b, c, d, a, f, g, h, e, w59, w63, 59, FF1, GG1);
    // The words w64 to w67 exist because a round also reads the word four places ahead. None of
    // them is the first message word of a round.
    const u32 w64 = P1(w48 ^ w55 ^ Rotl(w61, 15)) ^ Rotl(w51, 7) ^ w58;
    SM3_ROUND(a, b, c, d, e, f, g, h, w60, w64, 60, FF1, GG1);
    const u32 w65 = P1(w49 ^ w56 ^ Rotl(w62, 15)) ^ Rotl(w52, 7) ^ w59;
    SM3_ROUND(d, a, b, c, h, e, f, g, w61, w65, 61, FF1, GG1);
    const u32 w66 = P1(w50 ^ w57 ^ Rotl(w63, 15)) ^ Rotl(w53, 7) ^ w60;
    SM3_ROUND(c, d, a, b, g, h, e, f, w62, w66, 62, FF1, GG1);
    // Last word of the expansion: round 63 needs w63 and w67, which makes 68 words per block.
    const u32 w67 = P1(w51 ^ w58 ^ Rotl(w64, 15)) ^ Rotl(w54, 7) ^ w61;
    SM3_ROUND(b, c, d, a, f, g, h, e, w63, w67, 63, FF1, GG1);
    // 64 is a multiple of four, so each name is back in its own place and a belongs to state[0]
    // again. SM3 combines with the old value by XOR, not by addition as SHA-256 does.
    state[0] ^= a; state[1] ^= b; state[2] ^= c; state[3] ^= d;
    state[4] ^= e; state[5] ^= f; state[6] ^= g; state[7] ^= h;
    p += 64;
  }
}

// The count is split over two 32-bit fields that are not adjacent in the context. Adding 1 to
// 0xFFFFFFFF gives blocks = 0 and blocksHigh = 1.
void AddBlocks(SM3state_st *c, u64 n) {
  u64 total = SM3_BlockCount(c) + n;
  c->blocks = u32(total);
  c->blocksHigh = u32(total >> 32);
}

}  // namespace

int SM3_Init(SM3state_st *c) {
  // Clearing comes first because it covers digest too; the other way round it would erase the
  // starting value.
  std::memset(c, 0, sizeof(*c));
  std::memcpy(c->digest, kIv, sizeof(kIv));
  return 1;
}

// Runs the bare compression on one 64-byte block. Neither the block count nor the buffer changes,
// so a later SM3_Final would not include this block in the length field.
int SM3_Transform(SM3state_st *c, const u8 *block) {
  Compress(c->digest, block, 1);
  return 1;
}

int SM3_Update(SM3state_st *c, const void *data, u64 len) {
  const u8 *p = static_cast<const u8 *>(data);
  // Returning early makes a null data pointer acceptable when there is nothing to add.
  if (len == 0) return 1;
  if (c->held != 0) {
    u64 room = 64 - c->held;
    // The test is strict: when len equals room the block is full and must be compressed now. That
    // keeps held within 0..63 between calls, which SM3_Final relies on.
    if (len < room) {
      std::memcpy(c->buffer + c->held, p, len);
      c->held += u32(len);
      return 1;
    }
    // With held = 60 and len = 10, four bytes complete the block and the remaining six end up in
    // the buffer further down.
    std::memcpy(c->buffer + c->held, p, room);
    Compress(c->digest, c->buffer, 1);
    AddBlocks(c, 1);
    c->held = 0;
    p += room;
    len -= room;
  }
  u64 whole = len / 64;
  // Whole blocks are read directly from the input without passing through the buffer. This is
  // correct only because the buffer is empty by now; otherwise bytes would be hashed out of order.
  if (whole != 0) {
    Compress(c->digest, p, whole);
    AddBlocks(c, whole);
    p += whole * 64;
    len -= whole * 64;
  }
  // held is 0 at this point, so the tail starts at the beginning of the buffer. If no tail is
  // left, held simply stays 0.
  if (len != 0) {
    std::memcpy(c->buffer, p, len);
    c->held = u32(len);
  }
  return 1;
}

int SM3_Final(SM3state_st *c, u8 *digest) {
  // The message length is taken before padding, because the extra blocks compressed below are not
  // part of it. Three bytes of input give 24 bits.
  u64 bits = (SM3_BlockCount(c) * 64 + c->held) * 8;
  // There is always room for this byte since held is at most 63. For three bytes of input it goes
  // to index 3, zeros fill 4..55 and the length takes 56..63.
  c->buffer[c->held] = 0x80;
  // Past 55 the marker leaves fewer than eight bytes for the length, so a second block is needed.
  // With held = 56, the marker sits at 56 and seven zeros fill 57..63. At exactly 55 the length
  // still fits and no zeros are added.
  if (c->held > 55) {
    std::memset(c->buffer + c->held + 1, 0, 63 - c->held);
    Compress(c->digest, c->buffer, 1);
    // Only 56 bytes are cleared, as the length overwrites the other eight.
    std::memset(c->buffer, 0, 56);
  } else {
    std::memset(c->buffer + c->held + 1, 0, 55 - c->held);
  }
  StoreBe64(c->buffer + 56, bits);
  Compress(c->digest, c->buffer, 1);
  c->held = 0;
  // Removes the last message bytes from the context. The chaining words and block count remain, so
  // call SM3_Init before hashing anything else.
  Wipe(c->buffer, sizeof(c->buffer));
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, c->digest[i]);
  return 1;
}

// The result covers compressed blocks only; bytes still waiting in the buffer are not reflected in
// it.
void SM3_ReadChain(const SM3state_st *c, u8 *out) {
  for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, c->digest[i]);
}

// Bytes waiting in the buffer are dropped by the restart and are not included in count. Call it on
// a 64-byte boundary if the hash is to be resumed with SM3_SetIv.
void SM3_GetIv(SM3state_st *c, u8 *out, u64 *count) {
  // The value must be read before SM3_Init replaces it with the starting value.
  SM3_ReadChain(c, out);
  if (count != nullptr) *count = SM3_BlockCount(c) * 64;
  SM3_Init(c);
}

void SM3_SetIv(SM3state_st *c, const u8 *in, u64 count) {
  for (int i = 0; i < 8; ++i) c->digest[i] = LoadBe32(in + 4 * i);
  // A remainder is discarded: count = 130 becomes two blocks. The count must match the data behind
  // the chaining value, because SM3_Final derives the length field from it.
  u64 blocks = count / 64;
  c->blocks = u32(blocks);
  c->blocksHigh = u32(blocks >> 32);
  // Loading replaces any hash in progress, including bytes that were waiting for a full block.
  c->held = 0;
  std::memset(c->buffer, 0, sizeof(c->buffer));
}

}  // namespace qecrypto
