// SM3 digest (GB/T 32905) with its mid-state pair. The context layout is shared with the SM2 multi-part
// encryption state, which the token families keep in their container records.
#pragma once

#include "common/runtime/qe_types.h"

struct SM3state_st {
  u32 digest[8];     // chaining words A..H
  u32 blocks;        // 64-byte blocks compressed, low 32 bits
  u8 buffer[64];     // bytes of an incomplete block
  u32 held;          // bytes in buffer (0..63)
  u32 blocksHigh;    // high 32 bits of the block count, so messages of any length get the right length field
};
static_assert(sizeof(SM3state_st) == 108);

namespace qecrypto {

QE_CXX_API int SM3_Init(SM3state_st *c);
QE_CXX_API int SM3_Update(SM3state_st *c, const void *data, u64 len);
QE_CXX_API int SM3_Final(SM3state_st *c, u8 *digest);
QE_CXX_API int SM3_Transform(SM3state_st *c, const u8 *block);
// Writes the chaining value (32 bytes, big-endian words) and the byte count of whole blocks, then restarts.
QE_CXX_API void SM3_GetIv(SM3state_st *c, u8 *out, u64 *count);
// Loads a chaining value and sets the count to count / 64 whole blocks with an empty buffer.
QE_CXX_API void SM3_SetIv(SM3state_st *c, const u8 *in, u64 count);

// Reads the chaining value without touching the running hash.
void SM3_ReadChain(const SM3state_st *c, u8 *out);
inline u64 SM3_BlockCount(const SM3state_st *c) { return (u64(c->blocksHigh) << 32) | c->blocks; }

}  // namespace qecrypto
