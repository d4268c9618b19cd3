// SM4 (GM/T 0002) block functions in ECB and CBC mode, on the crypto library's SM4.
#pragma once

#include "karnelo/Bin/krn_types.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

inline constexpr size_t SM4_BLOCK_SIZE = 16;

// The key schedule: one enciphering and one deciphering context keyed once.
struct SM4_KEY {
  EvpCipherCtxPtr encrypt;
  EvpCipherCtxPtr decrypt;
};

// 0; -1 for a null argument; -2 for a key of other than 128 bits.
int SM4_set_key(const u8* key, int bits, SM4_KEY* schedule);
// One 16-byte block.
bool SM4_encrypt(const u8* in, u8* out, const SM4_KEY& schedule);
bool SM4_decrypt(const u8* in, u8* out, const SM4_KEY& schedule);
bool SM4_ecb_encrypt(const u8* in, u8* out, const SM4_KEY& schedule, bool encrypt);
// CBC over `length` bytes; the IV (16 bytes) ends holding the last cipher block. Encryption treats a last
// partial block as zero-padded and writes a whole block for it (out needs the length rounded up to 16);
// decryption works on whole blocks only.
bool SM4_cbc_encrypt(const u8* in, u8* out, size_t length, const SM4_KEY& schedule, u8* iv, bool encrypt);

}  // namespace Tokra
