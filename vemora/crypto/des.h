// The library's own DES engine (FIPS 46-3): a table-driven key schedule and block function, a cipher
// context binding up to three schedules, an IV and a mode, the usual modes and MACs, and the two drivers
// the secure channel uses.
#pragma once

#include "vemora/vm_types.h"

namespace vemora {

constexpr u32 kDesEncrypt = 0x5555;
constexpr u32 kDesDecrypt = 0xAAAA;

struct DesContext;
using DesModeFunction = void (*)(DesContext *ctx, u8 *output, const u8 *input, u32 length);

struct DesContext {
  u32 schedule1[32];
  u32 schedule2[32];
  u32 schedule3[32];
  u8 iv[8];
  u32 direction;
  DesModeFunction mode;
};

// The 16 round keys of an 8-byte key, two words each; kDesDecrypt stores them in reverse order.
void desMakeSubkeys(u32 schedule[32], const u8 key[8], u32 direction);
void desBlock(const u32 schedule[32], const u8 input[8], u8 output[8]);

// Types: 0 DES ECB, 1 DES CBC, 2 3DES ECB (3 keys), 3 3DES CBC (3 keys), 4 3DES ECB (2 keys), 5 3DES CBC
// (2 keys), 6 and 7 DES CBC-MAC, 8 and 9 retail MAC (ISO/IEC 9797-1 algorithm 3, 2 keys). 0, or -1 for
// no context, no key or a type above 9. A null iv is eight zero bytes.
int desContextInit(DesContext *ctx, const u8 *key, int ignored, const u8 *iv, u32 type, bool encrypt);
DesContext *desContextCreate(const u8 *key, const u8 *iv, u32 type, bool encrypt);
// Zeroes the whole context; frees it when freeContext is set.
void desContextDestroy(DesContext *ctx, bool freeContext);
// 0, or -1 for a length that is not a multiple of 8, no context, a capacity below the length, or a context
// of the other direction. The output length is the input length, 8 for the MAC modes.
int desContextEncrypt(DesContext *ctx, u8 *output, u32 *outputLength, u32 outputCapacity, const u8 *input,
                      u32 inputLength);
int desContextDecrypt(DesContext *ctx, u8 *output, u32 *outputLength, u32 outputCapacity, const u8 *input,
                      u32 inputLength);

void desEcb(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void des3Ecb(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void desCbcEncrypt(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void DES_CBCDe(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void DES_EDE3CBCEn(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void DES_EDE3CBCDe(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void desCbcMac(DesContext *ctx, u8 *output, const u8 *input, u32 length);
void DES2_MAC8(DesContext *ctx, u8 *output, const u8 *input, u32 length);

// ISO/IEC 9797-1 padding method 2 written into the caller's buffer, which must have 8 bytes of room after
// the data: 80 and zeros up to the next multiple of 8, always / only when the length is not a multiple of 8.
u32 iso9797Pad2(u8 *buffer, u32 length);
u32 iso9797Pad2IfNeeded(u8 *buffer, u32 length);

// Driver types: 1 ECB encrypt, 2 ECB decrypt, 3 CBC encrypt, 4 CBC decrypt, 5 and 6 MAC (8 bytes out).
// An input whose length is not a multiple of 8 is padded (method 2) in a copy, never in the caller's
// buffer; output must hold the padded length. 0; -2 for another type, a missing argument or a failed run;
// -3 for decrypting a length that is not a multiple of 8.
int desModeDriver(const u8 *input, u8 *output, int type, u32 length, const u8 key[8], const u8 *iv);
int des3Ede2Mode(const u8 *input, u8 *output, int type, u32 length, const u8 *key1, const u8 *key2,
                 const u8 *iv);

}  // namespace vemora
