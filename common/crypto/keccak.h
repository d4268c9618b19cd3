// Keccak-f[1600] sponge with the SHA-3 (pad 0x06) and original Keccak (pad 0x01) front end.
#pragma once

#include "common/runtime/qe_types.h"

struct KECCAK1600_CTX {
  u64 A[5][5];      // lanes, row y, column x
  u64 bitsLow;      // message bits absorbed, 128-bit counter
  u64 bitsHigh;
  u64 rate;         // bytes, 200 - 2 * digest length
  u64 mdLen;        // digest length in bytes
  u64 held;         // bytes in buf
  u8 buf[168];
  u8 pad;           // domain pad byte
};

namespace qecrypto {

void KeccakF1600(u64 state[25]);

// Digest lengths of 16..100 bytes (a rate that fits the buffer); 0 otherwise.
int SHA3_Init(KECCAK1600_CTX *c, u64 mdLen, u8 pad);
int SHA3_Update(KECCAK1600_CTX *c, const void *data, u64 len);
int SHA3_Final(KECCAK1600_CTX *c, u8 *digest);
// The 200-byte state string (lanes x + 5y, little-endian) and the byte count; then restarts the sponge.
void SHA3_GetIv(KECCAK1600_CTX *c, u8 *out, u64 *count);
void SHA3_SetIv(KECCAK1600_CTX *c, const u8 *in, u64 count);

void SHA3_ReadState(const KECCAK1600_CTX *c, u8 *out);
inline u64 SHA3_ByteCount(const KECCAK1600_CTX *c) { return (c->bitsLow >> 3) | (c->bitsHigh << 61); }

}  // namespace qecrypto
