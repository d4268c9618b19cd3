// RezaZad digests: handles over the digests of the hash ids (with the running chaining value on request),
// one-shot digests by flag, DigestInfo encoding, signature NIDs by hash flag and the SM2 Z value.
#pragma once

#include <openssl/evp.h>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {
// The crypto library's digest of a hash id: 2 MD5, 3 SHA-1, 4 SHA-256, 5 SHA-384, 6 SHA-512, 8 SM3; else null.
const EVP_MD* X_EVP_md(u32 hashId);
}  // namespace Tokra

// 1 with a new handle; 0 for an id without a digest.
KRN_API int Ossl_DigestInit(void** handle, Tokra::u32 hashId);
KRN_API int Ossl_DigestUpdate(void* handle, const Tokra::u8* data, Tokra::u32 length);
// Feeds the data, then writes the chaining value (at most 64 bytes) and its length.
KRN_API int Ossl_DigestUpdateEx(void* handle, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* state,
                                Tokra::u32* stateLength);
// Finishes into digest (at most 64 bytes) when both pointers are given; always frees the handle.
KRN_API int Ossl_DigestFinal(void* handle, Tokra::u8* digest, Tokra::u32* length);
// Flags 0x02 SHA-1, 0x04 SHA-256, 0x08 SHA-384, 0x10 SHA-512 (tested in this order), otherwise MD5; the
// digest's length (out needs 64 bytes).
KRN_API int ALG_Digest(const Tokra::u8* data, Tokra::u32 length, Tokra::u8* digest, Tokra::u32 flags);
// The DER DigestInfo into der (capacity in *derLength, length out); 1, or 0.
KRN_API int Ossl_DigestEncode(Tokra::u32 hashId, Tokra::u8* der, Tokra::u32* derLength, const Tokra::u8* digest,
                              Tokra::u32 digestLength);
// The digest of a DER DigestInfo into digest (capacity in *digestLength, length out); 1, or 0.
KRN_API int Ossl_DigestDecode(Tokra::u32 unused, Tokra::u8* digest, Tokra::u32* digestLength, const Tokra::u8* der,
                              Tokra::u32 derLength);
// The NID of the signature algorithm of a hash flag (SM2 with SM3 for any other flag).
KRN_API int Ossl_GetHashNID(Tokra::u32 hashFlag);
// The SM2 Z value of the signer id for a public point in octet form: 1 with 32 bytes, 0 when the point does
// not load (nothing stored).
KRN_API int Ossl_Z_SM3(const Tokra::u8* point, Tokra::u32 pointLength, const Tokra::u8* id, Tokra::u32 idLength,
                       Tokra::u8* z, Tokra::u32* zLength);
