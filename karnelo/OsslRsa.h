// RezaZad RSA: public keys as DER or as modulus and exponent, raw RSA operations by padding selector, the
// ME 9 private-key block the token imports, and the modulus of a certificate.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr u8 ME9_TAG[4] = {0x4D, 0x45, 0x20, 0x39};
inline constexpr u32 ME9_AREAS = 9;

// The number little-endian in an even count of bytes; returns the count (out needs room for it).
int X_BN_bn2lend(const BIGNUM* number, u8* out);
// The ME 9 block of an RSA private key into out (room for 9 x modulus size); returns and stores its length,
// 0 for a key that is not a whole RSA private key.
u32 X_RsaPrivate_d2me(const EVP_PKEY* key, u8* out, u32* length);
// The public-key operation by padding selector: low 16 bits 1 PKCS #1 v1.5, 2 SSL v2.3 (encryption only: a
// type 2 block whose last 8 padding bytes are 3), 3 none (0 meaning 3), 4 OAEP; top bit set: public decrypt
// (recover). out needs the modulus size; the result length or -1 (also for a message too long for the key).
int SSL_RsaPublic_crypt(const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength, const u8* in,
                        u32 inLength, u8* out, i32 padding);
// The message of an OAEP block (SHA-1, empty label) of `size` bytes into out (room bytes), checked in constant
// time by OpenSSL: its length, or -1 when the block is not such a block or the message does not fit.
int X_RsaOaepDecode(const u8* block, u32 size, u8* out, u32 room);

}  // namespace Tokra

// Capacities come in the length arguments (in/out) wherever a length pointer goes with an output.
KRN_API int Ossl_RsaPublic_d2i(const Tokra::u8* der, Tokra::u32 derLength, Tokra::u8* modulus,
                               Tokra::u32* modulusLength, Tokra::u8* exponent, Tokra::u32* exponentLength);
KRN_API int Ossl_RsaPublic_i2d(const Tokra::u8* modulus, Tokra::u32 modulusLength, const Tokra::u8* exponent,
                               Tokra::u32 exponentLength, Tokra::u8* der, Tokra::u32* derLength);
KRN_API int Ossl_RsaPublic_crypt(const Tokra::u8* modulus, Tokra::u32 modulusLength, const Tokra::u8* exponent,
                                 Tokra::u32 exponentLength, const Tokra::u8* in, Tokra::u32 inLength,
                                 Tokra::u8* out, Tokra::i32 padding);
// With modulus and private exponent only: constant-time exponentiation; padding 1 (type 1 block when
// encrypting, type 2 checked when decrypting, top bit set) or 3 (none); decrypting also 2 (type 2 with the
// SSL v2.3 rollback check) and 4 (OAEP with SHA-1, checked by OpenSSL). The result length or -1.
KRN_API int Ossl_RsaPrivate_crypt(const Tokra::u8* modulus, Tokra::u32 modulusLength, const Tokra::u8* exponent,
                                  Tokra::u32 exponentLength, const Tokra::u8* in, Tokra::u32 inLength,
                                  Tokra::u8* out, Tokra::i32 padding);
KRN_API int Ossl_RsaPrivate_d2me(const Tokra::u8* der, Tokra::u32 derLength, Tokra::u8* block,
                                 Tokra::u32* blockLength);
// Puts the larger prime first; 1 (also for a block without the tag, left unchanged), 0 for a broken block.
KRN_API int Ossl_CriterionPrivateKey(Tokra::u8* block, Tokra::u32 blockLength);
KRN_API int Ossl_GetCertPublicKeyN(const Tokra::u8* der, Tokra::u32 derLength, Tokra::u8* modulus,
                                   Tokra::u32* modulusLength);
