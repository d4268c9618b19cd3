// SM4 (GM/T 0002) block cipher with ECB and CBC.
#pragma once

#include "vemora/vm_types.h"

namespace vemora {

struct Sm4Context {
  u32 mode;            // 1 set up for encryption, 0 for decryption
  u64 roundKeys[32];   // low 32 bits used
};

void sm4SetKeyEnc(Sm4Context *ctx, const u8 key[16]);
void sm4SetKeyDec(Sm4Context *ctx, const u8 key[16]);
void sm4Block(const u64 roundKeys[32], const u8 input[16], u8 output[16]);
// 0, or -1 for a length that is not a multiple of 16 (nothing processed).
int sm4Ecb(const Sm4Context *ctx, int mode, u32 length, const u8 *input, u8 *output);
// mode 1 encrypts, any other value decrypts; iv is updated. 0, or -1 as sm4Ecb.
int sm4Cbc(const Sm4Context *ctx, int mode, u32 length, u8 iv[16], const u8 *input, u8 *output);

}  // namespace vemora
