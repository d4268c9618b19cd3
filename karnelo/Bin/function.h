// The bank's four-byte MAC (CBC-MAC of ISO/IEC 9797-1, algorithm 1, padding method 2, with SM4 or AES-256)
// and SM4 decryption with a zero IV. Results: 0 for success, 1 for failure.
#pragma once

#include <openssl/evp.h>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {
// Extended key-algorithm ids of these functions.
inline constexpr u32 OSSL_KEYTYPE_AES256_CBC = 25;
inline constexpr u32 OSSL_KEYTYPE_SM4_CBC = 26;
inline constexpr u32 OSSL_KEYTYPE_SM4_ECB = 27;
}  // namespace Tokra

// Appends 0x80 and zero bytes up to the next multiple of 16 (the buffer needs *length + 16 bytes); 0.
KRN_API int MAC_padding(Tokra::u8* buffer, Tokra::u32* length);
// out = a XOR b over 16 bytes.
KRN_API void Mac_Xor(const Tokra::u8* a, const Tokra::u8* b, Tokra::u8* out);
// One pass of the cipher (zero IV, no padding) over data into out (length bytes); 0, or 1 when it fails.
KRN_API int Mac_Encrypt(const Tokra::u8* key, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out,
                        Tokra::u32* outLength, const EVP_CIPHER* cipher);
// The first four bytes of the last CBC block over the padded data into out (4 bytes); key type 26 SM4
// (16-byte key), 25 AES-256 (32-byte key). 0, or 1 for another key type or a failure.
KRN_API int NMBQ_Mac(const Tokra::u8* key, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out,
                     Tokra::u32* outLength, Tokra::u32 keyType);
// SM4 decryption (26 CBC, 27 ECB) with a zero IV into out (room for length bytes); padding removed only
// when `padding` is non-zero. 0, or 1 when it fails.
KRN_API int Decrypt_SM4(const Tokra::u8* key, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out,
                        Tokra::u32* outLength, Tokra::u32 keyType, Tokra::u8 padding);
