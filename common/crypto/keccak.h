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

// The round constants of iota.
inline constexpr u64 kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// The permutation; the first call chooses the form for the processor (the form with the 512-bit
// instruction set's three-input logic and rotations where it has them, else the portable one).
void KeccakF1600(u64 state[25]);
void KeccakF1600Portable(u64 state[25]);
void KeccakF1600Avx512(u64 state[25]);
// Absorbs whole blocks of rateLanes 64-bit lanes each, permuting after each block.
void KeccakAbsorbPortable(u64 state[25], const u8 *data, size_t blocks, size_t rateLanes);
void KeccakAbsorbAvx512(u64 state[25], const u8 *data, size_t blocks, size_t rateLanes);
bool ProcessorHasAvx512();

// Digest lengths of 16..100 bytes (a rate that fits the buffer); 0 otherwise.
QE_CXX_API int SHA3_Init(KECCAK1600_CTX *c, u64 mdLen, u8 pad);
QE_CXX_API int SHA3_Update(KECCAK1600_CTX *c, const void *data, u64 len);
QE_CXX_API int SHA3_Final(KECCAK1600_CTX *c, u8 *digest);
// The 200-byte state string (lanes x + 5y, little-endian) and the byte count; then restarts the sponge.
QE_CXX_API void SHA3_GetIv(KECCAK1600_CTX *c, u8 *out, u64 *count);
QE_CXX_API void SHA3_SetIv(KECCAK1600_CTX *c, const u8 *in, u64 count);

void SHA3_ReadState(const KECCAK1600_CTX *c, u8 *out);
inline u64 SHA3_ByteCount(const KECCAK1600_CTX *c) { return (c->bitsLow >> 3) | (c->bitsHigh << 61); }

}  // namespace qecrypto
