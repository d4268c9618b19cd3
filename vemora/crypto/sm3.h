// SM3 (GM/T 0004) with its running state readable, and the SM2 user hash Z and message hash e
// (GM/T 0003, user identity per GM/T 0009).
#pragma once

#include "vemora/vm_types.h"

namespace vemora {

struct Sm3Context {
  u8 buffer[64];
  u32 bufferedCount;  // bytes waiting in buffer
  u64 blockCount;     // compressed 64-byte blocks; 64 bits so that long messages hash right
  u32 state[8];
};
using _SM3_CTX = Sm3Context;

constexpr u32 kSm3DigestLength = 32;
// The default user identity of GM/T 0009.
extern const char kSm2DefaultUserId[17];

void sm3Init(Sm3Context *ctx);
void sm3Update(Sm3Context *ctx, const u8 *data, size_t length);
void sm3Final(u8 digest[32], Sm3Context *ctx);
// The chaining value (big-endian), the buffered bytes and their count, and the processed length in bits
// (whole blocks only), without finishing.
void sm3GetState(const Sm3Context *ctx, u8 chainingValue[32], u8 buffered[64], u32 *bufferedCount,
                 u64 *processedBits);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA); 0, or -1 for a null argument or an identity
// longer than 8191 bytes (its bit length must fit ENTL's two bytes).
int sm2ComputeZ(const u8 *id, u32 idLength, const u8 xA[32], const u8 yA[32], u8 z[32]);
// e = SM3(Z || M); 0, or -1 for a null argument.
int sm2ComputeE(const u8 z[32], const u8 *message, u32 messageLength, u8 e[32]);

}  // namespace vemora
