/*
 * Hashes data of any length by collecting it into 64-byte blocks and folding each one into an
 * eight-word state. A context must be initialised before updates, and finishing pads the last
 * block, writes the digest and wipes the context. The SM2 helpers run this same sequence over
 * fixed field orders: Z binds the identity, curve and public key, and e then hashes Z with the
 * message.
 */
#include "vemora/crypto/sm3.h"

#include <cstring>

#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

constexpr u32 kInitialValue[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                  0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// The count is reduced because rounds pass values up to 63, and zero is handled apart since
// shifting a 32-bit word by 32 is undefined.
inline u32 rotl(u32 x, u32 n) { n &= 31; return n ? (x << n) | (x >> (32 - n)) : x; }
inline u32 p0(u32 x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline u32 p1(u32 x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }
inline u32 loadBigEndian(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
inline void storeBigEndian(u8 *p, u32 v) {
  p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}

void compress(u32 state[8], const u8 block[64]) {
  u32 w[68], w1[64];
  for (int j = 0; j < 16; ++j) w[j] = loadBigEndian(block + 4 * j);
  // Expansion runs to 68 words because w1[63] needs w[67].
  for (int j = 16; j < 68; ++j)
    w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
  for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];
  u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
      h = state[7];
  for (int j = 0; j < 64; ++j) {
    u32 t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
    u32 ss1 = rotl(rotl(a, 12) + e + rotl(t, static_cast<u32>(j)), 7);
    u32 ss2 = ss1 ^ rotl(a, 12);
    u32 ff = j < 16 ? a ^ b ^ c : (a & b) | (a & c) | (b & c);
    u32 gg = j < 16 ? e ^ f ^ g : (e & f) | (~e & g);
    u32 tt1 = ff + d + ss2 + w1[j];
    u32 tt2 = gg + h + ss1 + w[j];
    d = c;
    c = rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = rotl(f, 19);
    f = e;
    e = p0(tt2);
  }
  // The old state is XORed in, not replaced, so that each block's result depends on the chain
  // before it.
  state[0] ^= a, state[1] ^= b, state[2] ^= c, state[3] ^= d;
  state[4] ^= e, state[5] ^= f, state[6] ^= g, state[7] ^= h;
  wipeMemory(w, sizeof w);
  wipeMemory(w1, sizeof w1);
}

// The recommended curve of GM/T 0003: a, b, xG, yG.
constexpr u8 kCurveParameters[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

}  // namespace

// The array includes the terminator; the identity itself is 16 bytes long.
const char kSm2DefaultUserId[17] = "1234567812345678";

void sm3Init(Sm3Context *ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->state, kInitialValue, sizeof kInitialValue);
}

void sm3Update(Sm3Context *ctx, const u8 *data, size_t length) {
  if (!data) return;
  while (length > 0) {
    // The buffer is compressed as soon as it fills, so between calls it holds at most 63 bytes and
    // sm3Final has room for the 0x80 marker.
    size_t take = 64 - ctx->bufferedCount;
    if (take > length) take = length;
    std::memcpy(ctx->buffer + ctx->bufferedCount, data, take);
    ctx->bufferedCount += static_cast<u32>(take);
    data += take;
    length -= take;
    if (ctx->bufferedCount == 64) {
      compress(ctx->state, ctx->buffer);
      ++ctx->blockCount;
      ctx->bufferedCount = 0;
    }
  }
}

void sm3Final(u8 digest[32], Sm3Context *ctx) {
  u64 bits = (ctx->blockCount * 64 + ctx->bufferedCount) * 8;
  u8 tail[128] = {};
  u32 n = ctx->bufferedCount;
  std::memcpy(tail, ctx->buffer, n);
  tail[n] = 0x80;
  // The marker and 8 length bytes must follow the data: 55 buffered bytes fill exactly 64, while
  // 56 need a second block.
  u32 total = n + 1 + 8 <= 64 ? 64 : 128;
  for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<u8>(bits >> (8 * i));
  compress(ctx->state, tail);
  if (total == 128) compress(ctx->state, tail + 64);
  for (int i = 0; i < 8; ++i) storeBigEndian(digest + 4 * i, ctx->state[i]);
  wipeMemory(tail, sizeof tail);
  // The context is cleared here, so it needs sm3Init before another message.
  wipeMemory(ctx, sizeof *ctx);
}

void sm3GetState(const Sm3Context *ctx, u8 chainingValue[32], u8 buffered[64], u32 *bufferedCount,
                 u64 *processedBits) {
  if (chainingValue)
    for (int i = 0; i < 8; ++i) storeBigEndian(chainingValue + 4 * i, ctx->state[i]);
  // Only the waiting bytes are written; the rest of the caller's 64-byte area keeps its content.
  if (buffered) std::memcpy(buffered, ctx->buffer, ctx->bufferedCount);
  if (bufferedCount) *bufferedCount = ctx->bufferedCount;
  // After 100 bytes this gives 512 bits, with the other 36 bytes reported as buffered.
  if (processedBits) *processedBits = ctx->blockCount * 512;
}

int sm2ComputeZ(const u8 *id, u32 idLength, const u8 xA[32], const u8 yA[32], u8 z[32]) {
  if (!id || !xA || !yA || !z || idLength > 8191) return -1;
  // The identity's length in bits, high byte first: 16 bytes give 128, stored as 0x00 0x80.
  u8 entl[2] = {static_cast<u8>((idLength * 8) >> 8), static_cast<u8>(idLength * 8)};
  Sm3Context ctx;
  sm3Init(&ctx);
  sm3Update(&ctx, entl, 2);
  sm3Update(&ctx, id, idLength);
  sm3Update(&ctx, kCurveParameters, sizeof kCurveParameters);
  sm3Update(&ctx, xA, 32);
  sm3Update(&ctx, yA, 32);
  sm3Final(z, &ctx);
  return 0;
}

// A null message is accepted with length 0, and e is then the hash of Z alone.
int sm2ComputeE(const u8 z[32], const u8 *message, u32 messageLength, u8 e[32]) {
  if (!z || !e || (!message && messageLength)) return -1;
  Sm3Context ctx;
  sm3Init(&ctx);
  sm3Update(&ctx, z, 32);
  sm3Update(&ctx, message, messageLength);
  sm3Final(e, &ctx);
  return 0;
}

}  // namespace vemora
