/*
 * Implements DES and triple-DES in ECB, CBC and MAC modes, one 8-byte block at a time.
 * desContextInit expands the key into one or three schedules and stores the mode as a function
 * pointer; the encrypt and decrypt entries share one set of checks and then call through it. The
 * order of round keys in a schedule decides the direction, so desBlock serves both. The CBC and
 * MAC modes keep their chaining value in the context's iv, so a new message needs a fresh init.
 * The drivers build, run and destroy one context per call.
 */
#include "vemora/crypto/des.h"

#include <cstring>
#include <new>
#include <vector>

#include "vemora/crypto/des_tables.h"
#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

using namespace des_tables;

// Each table entry holds the output bits that one input byte contributes, so ORing eight entries
// gives the whole 64-bit permutation.
u64 permuteBytes(const std::array<std::array<u64, 256>, 8> &tables, const u8 block[8]) {
  u64 out = 0;
  for (int b = 0; b < 8; ++b) out |= tables[b][block[b]];
  return out;
}

inline u32 rotr(u32 x, u32 n) { return (x >> n) | (x << (32 - n)); }
// roundFunction passes n = 0 for its first group; without the test that would shift a 32-bit value
// by 32, which is undefined.
inline u32 rotl(u32 x, u32 n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// f(R, K): the expansion is read straight off R rotated right by one (each six-bit group starts four bits
// after the previous one); each round key holds its eight six-bit groups as the bytes of two words.
inline u32 roundFunction(u32 r, u32 k0, u32 k1) {
  // Brings bit 32 of R in front of bits 1 to 5, the first expansion group. A further rotation left
  // by 4 puts bits 4 to 9 on top, and so on; the shift by 26 keeps those six bits.
  u32 x = rotr(r, 1);
  u32 f = 0;
  for (int i = 0; i < 4; ++i) {
    f ^= kSpTables[i][((rotl(x, 4 * i) >> 26) ^ (k0 >> (24 - 8 * i))) & 0x3F];
    f ^= kSpTables[i + 4][((rotl(x, 4 * (i + 4)) >> 26) ^ (k1 >> (24 - 8 * i))) & 0x3F];
  }
  return f;
}

void xorBlock(u8 *out, const u8 *a, const u8 *b) {
  for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
}

// Applies the schedules in order 1, 2, 3; desContextInit has already arranged them for the
// direction. desBlock reads all of its input before it writes, so t can be both input and output.
void tripleBlock(const DesContext *ctx, const u8 in[8], u8 out[8]) {
  u8 t[8];
  desBlock(ctx->schedule1, in, t);
  desBlock(ctx->schedule2, t, t);
  desBlock(ctx->schedule3, t, out);
}

// The mode function itself marks a MAC context. A further MAC mode must be added here, or
// runContext would report the input length instead of 8.
bool isMacMode(const DesContext *ctx) { return ctx->mode == desCbcMac || ctx->mode == DES2_MAC8; }

int runContext(DesContext *ctx, u32 direction, u8 *output, u32 *outputLength, u32 outputCapacity,
               const u8 *input, u32 inputLength) {
  // The direction has to match because the schedules were laid out for one direction at init.
  if (!ctx || !output || (!input && inputLength) || inputLength % 8 != 0 || ctx->direction != direction)
    return -1;
  u32 produced = isMacMode(ctx) ? 8 : inputLength;
  if (outputCapacity < produced) return -1;
  ctx->mode(ctx, output, input, inputLength);
  if (outputLength) *outputLength = produced;
  return 0;
}

}  // namespace

void desMakeSubkeys(u32 schedule[32], const u8 key[8], u32 direction) {
  u64 k = 0;
  // Loading big-endian puts the standard's bit 1 at bit 63, so position p is tested with 1 << (64
  // - p).
  for (int i = 0; i < 8; ++i) k = k << 8 | key[i];
  u64 cd = 0;  // 56 bits, PC-1 output bit 1 at bit 55
  // Selects 56 of the 64 key bits; the parity bits drop out here and are not checked.
  for (int i = 0; i < 56; ++i)
    if (k & (1ull << (64 - kPermutedChoice1[i]))) cd |= 1ull << (55 - i);
  u32 c = static_cast<u32>(cd >> 28) & 0x0FFFFFFF, d = static_cast<u32>(cd) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    // The rotations accumulate from round to round, so the keys are derived in encryption order
    // for both directions and only the slot differs.
    for (int r = 0; r < kRotations[round]; ++r) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    u64 joined = static_cast<u64>(c) << 28 | d;
    u8 groups[8] = {};
    // Six bits per group, the first one highest: i = 7 goes to groups[1] as 1 << 4.
    for (int i = 0; i < 48; ++i)
      if (joined & (1ull << (56 - kPermutedChoice2[i]))) groups[i / 6] |= static_cast<u8>(1 << (5 - i % 6));
    // For decryption round 0 fills slot 15, that is words 30 and 31, and round 15 fills slot 0.
    int slot = direction == kDesDecrypt ? 15 - round : round;
    schedule[2 * slot] = u32(groups[0]) << 24 | u32(groups[1]) << 16 | u32(groups[2]) << 8 | groups[3];
    schedule[2 * slot + 1] = u32(groups[4]) << 24 | u32(groups[5]) << 16 | u32(groups[6]) << 8 | groups[7];
  }
}

void desBlock(const u32 schedule[32], const u8 input[8], u8 output[8]) {
  u64 x = permuteBytes(kInitialTables, input);
  u32 l = static_cast<u32>(x >> 32), r = static_cast<u32>(x);
  for (int round = 0; round < 16; ++round) {
    u32 t = r;
    r = l ^ roundFunction(r, schedule[2 * round], schedule[2 * round + 1]);
    l = t;
  }
  // The halves are joined with R first, without the swap of the last round. That is what lets the
  // same sixteen rounds invert themselves when the keys come in reverse order.
  u8 preoutput[8];
  for (int i = 0; i < 4; ++i) {
    preoutput[i] = static_cast<u8>(r >> (24 - 8 * i));
    preoutput[i + 4] = static_cast<u8>(l >> (24 - 8 * i));
  }
  u64 y = permuteBytes(kFinalTables, preoutput);
  for (int i = 0; i < 8; ++i) output[i] = static_cast<u8>(y >> (56 - 8 * i));
}

int desContextInit(DesContext *ctx, const u8 *key, int, const u8 *iv, u32 type, bool encrypt) {
  if (!ctx || !key || type > 9) return -1;
  // Also provides the zero IV used when iv is null.
  std::memset(ctx, 0, sizeof *ctx);
  u32 own = encrypt ? kDesEncrypt : kDesDecrypt;
  const u8 *k1 = key, *k2 = key + 8;
  // Types 2 and 3 read 24 key bytes, types 4, 5, 8 and 9 read 16, and the rest read 8.
  const u8 *k3 = (type == 2 || type == 3) ? key + 16 : key;
  switch (type) {
    case 0:
    case 1:
      desMakeSubkeys(ctx->schedule1, k1, own);
      ctx->mode = type == 0 ? desEcb : (encrypt ? desCbcEncrypt : DES_CBCDe);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      if (encrypt) {
        desMakeSubkeys(ctx->schedule1, k1, kDesEncrypt);
        desMakeSubkeys(ctx->schedule2, k2, kDesDecrypt);
        desMakeSubkeys(ctx->schedule3, k3, kDesEncrypt);
      } else {
        // Encryption is E(k1), D(k2), E(k3), so its inverse starts with k3: D(k3), E(k2), D(k1).
        desMakeSubkeys(ctx->schedule1, k3, kDesDecrypt);
        desMakeSubkeys(ctx->schedule2, k2, kDesEncrypt);
        desMakeSubkeys(ctx->schedule3, k1, kDesDecrypt);
      }
      ctx->mode = (type == 2 || type == 4) ? des3Ecb : (encrypt ? DES_EDE3CBCEn : DES_EDE3CBCDe);
      break;
    case 6:
    case 7:
      // A MAC uses the same schedules whatever encrypt says; the flag only decides which of the
      // two run functions accepts the context.
      desMakeSubkeys(ctx->schedule1, k1, kDesEncrypt);
      ctx->mode = desCbcMac;
      break;
    default:
      desMakeSubkeys(ctx->schedule1, k1, kDesEncrypt);
      desMakeSubkeys(ctx->schedule2, k2, kDesDecrypt);
      desMakeSubkeys(ctx->schedule3, k1, kDesEncrypt);
      ctx->mode = DES2_MAC8;
      break;
  }
  if (iv) std::memcpy(ctx->iv, iv, 8);
  ctx->direction = own;
  return 0;
}

DesContext *desContextCreate(const u8 *key, const u8 *iv, u32 type, bool encrypt) {
  DesContext *ctx = new (std::nothrow) DesContext;
  if (!ctx) return nullptr;
  if (desContextInit(ctx, key, 0, iv, type, encrypt) != 0) {
    desContextDestroy(ctx, true);
    return nullptr;
  }
  return ctx;
}

void desContextDestroy(DesContext *ctx, bool freeContext) {
  if (!ctx) return;
  wipeMemory(ctx, sizeof *ctx);
  if (freeContext) delete ctx;
}

int desContextEncrypt(DesContext *ctx, u8 *output, u32 *outputLength, u32 outputCapacity, const u8 *input,
                      u32 inputLength) {
  return runContext(ctx, kDesEncrypt, output, outputLength, outputCapacity, input, inputLength);
}

int desContextDecrypt(DesContext *ctx, u8 *output, u32 *outputLength, u32 outputCapacity, const u8 *input,
                      u32 inputLength) {
  return runContext(ctx, kDesDecrypt, output, outputLength, outputCapacity, input, inputLength);
}

void desEcb(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  for (u32 i = 0; i < length; i += 8) desBlock(ctx->schedule1, input + i, output + i);
}

void des3Ecb(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  for (u32 i = 0; i < length; i += 8) tripleBlock(ctx, input + i, output + i);
}

namespace {

void singleBlock(const DesContext *ctx, const u8 in[8], u8 out[8]) { desBlock(ctx->schedule1, in, out); }

using BlockFunction = void (*)(const DesContext *, const u8 *, u8 *);

// Each ciphertext block is saved in ctx->iv, so a message may be split over several calls at block
// boundaries.
void cbcEncrypt(DesContext *ctx, u8 *output, const u8 *input, u32 length, BlockFunction block) {
  for (u32 i = 0; i < length; i += 8) {
    u8 t[8];
    xorBlock(t, input + i, ctx->iv);
    block(ctx, t, output + i);
    std::memcpy(ctx->iv, output + i, 8);
  }
}

void cbcDecrypt(DesContext *ctx, u8 *output, const u8 *input, u32 length, BlockFunction block) {
  for (u32 i = 0; i < length; i += 8) {
    u8 c[8], t[8];
    // The ciphertext is kept aside because it is the next chaining value and output may be the
    // same buffer as input.
    std::memcpy(c, input + i, 8);
    block(ctx, c, t);
    xorBlock(output + i, t, ctx->iv);
    std::memcpy(ctx->iv, c, 8);
  }
}

}  // namespace

void desCbcEncrypt(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  cbcEncrypt(ctx, output, input, length, singleBlock);
}

void DES_CBCDe(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  cbcDecrypt(ctx, output, input, length, singleBlock);
}

void DES_EDE3CBCEn(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  cbcEncrypt(ctx, output, input, length, tripleBlock);
}

void DES_EDE3CBCDe(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  cbcDecrypt(ctx, output, input, length, tripleBlock);
}

void desCbcMac(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  for (u32 i = 0; i < length; i += 8) {
    u8 t[8];
    xorBlock(t, input + i, ctx->iv);
    desBlock(ctx->schedule1, t, ctx->iv);
  }
  std::memcpy(output, ctx->iv, 8);
}

void DES2_MAC8(DesContext *ctx, u8 *output, const u8 *input, u32 length) {
  for (u32 i = 0; i < length; i += 8) {
    u8 t[8];
    xorBlock(t, input + i, ctx->iv);
    desBlock(ctx->schedule1, t, ctx->iv);
  }
  // The extra D(k2) and E(k1) run once, after the last block. They overwrite the chaining value,
  // so a message cannot be continued in a second call, as it can with desCbcMac.
  desBlock(ctx->schedule2, ctx->iv, ctx->iv);
  desBlock(ctx->schedule3, ctx->iv, ctx->iv);
  std::memcpy(output, ctx->iv, 8);
}

u32 iso9797Pad2(u8 *buffer, u32 length) {
  // Length 5 gains 80 00 00 and becomes 8; length 8 gains a full block and becomes 16.
  buffer[length++] = 0x80;
  while (length % 8 != 0) buffer[length++] = 0x00;
  return length;
}

u32 iso9797Pad2IfNeeded(u8 *buffer, u32 length) { return length % 8 == 0 ? length : iso9797Pad2(buffer, length); }

namespace {

// Shared body of the two drivers: pads a copy, runs a context of the given type, wipes it.
int runDriver(const u8 *input, u8 *output, int type, u32 length, const u8 *key, const u8 *iv, const u32 contextTypes[6]) {
  // Tested first, so a bad decryption length gives -3 even when a pointer is missing as well.
  if (length % 8 != 0 && (type == 2 || type == 4)) return -3;
  if (type < 1 || type > 6 || !output || !key || (!input && length)) return -2;
  std::vector<u8> padded;
  try {
    padded.assign(input, input + length);
    // Leaves the room iso9797Pad2 needs, at most 7 bytes here since whole blocks are not padded.
    padded.resize(length + 8);
  } catch (const std::bad_alloc &) {
    return -2;
  }
  u32 paddedLength = iso9797Pad2IfNeeded(padded.data(), length);
  bool decrypt = type == 2 || type == 4;
  DesContext *ctx = desContextCreate(key, iv, contextTypes[type - 1], !decrypt);
  if (!ctx) return -2;
  u32 produced = 0;
  int rc = decrypt ? desContextDecrypt(ctx, output, &produced, paddedLength + 8, padded.data(), paddedLength)
                   : desContextEncrypt(ctx, output, &produced, paddedLength + 8, padded.data(), paddedLength);
  desContextDestroy(ctx, true);
  wipeMemory(padded.data(), padded.size());
  return rc == 0 ? 0 : -2;
}

}  // namespace

int desModeDriver(const u8 *input, u8 *output, int type, u32 length, const u8 key[8], const u8 *iv) {
  // Indexed by driver type minus 1. Encryption and decryption share a context type, because
  // runDriver passes the direction separately.
  static const u32 kTypes[6] = {0, 0, 1, 1, 6, 6};
  return runDriver(input, output, type, length, key, iv, kTypes);
}

int des3Ede2Mode(const u8 *input, u8 *output, int type, u32 length, const u8 *key1, const u8 *key2,
                 const u8 *iv) {
  static const u32 kTypes[6] = {4, 4, 5, 5, 8, 8};
  if (!key1 || !key2) return -2;
  u8 key[16];
  // desContextInit expects the two keys back to back, so they are joined in a local array that is
  // wiped after the run.
  std::memcpy(key, key1, 8);
  std::memcpy(key + 8, key2, 8);
  int rc = runDriver(input, output, type, length, key, iv, kTypes);
  wipeMemory(key, sizeof key);
  return rc;
}

}  // namespace vemora
