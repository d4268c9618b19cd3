// Ciphers of the RezaZad key-algorithm ids: ids 1 to 17 (DES, two- and three-key triple DES, RC2, RC4) from
// the crypto library, with single DES, RC2 and RC4 from its legacy provider in a library context of our own
// (so the process's default context is left as it is); ids 22 and 23 from the AES mode layer.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <vector>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

inline constexpr u32 OSSL_KEYTYPE_AES_CBC = 22;
inline constexpr u32 OSSL_KEYTYPE_AES_ECB = 23;
inline constexpr u32 OSSL_KEYTYPE_NO_PADDING = 0x80000000;

// The cipher of ids 1 to 17; null for every other id or when its provider is missing.
const EVP_CIPHER* X_EVP_enc(u32 keyId);

// AES-128/192/256 in CBC or ECB with its own buffering: a decrypting handle with padding keeps the last
// whole block back for Final, which checks the padding.
class AesModeLayer {
 public:
  // key of 16, 24 or 32 bytes; the IV zero-extended to 16 bytes.
  static std::optional<AesModeLayer> Create(bool cbc, const u8* key, size_t keyLength, const u8* iv,
                                            size_t ivLength, bool encrypt);
  void SetPadding(bool padding) { m_padding = padding; }
  // Writes at most length + 15 bytes.
  bool Update(u8* out, size_t* outLength, const u8* in, size_t length);
  // Writes at most 16 bytes; false for a bad last block (the handle stays usable).
  bool Final(u8* out, size_t* outLength);

 private:
  AesModeLayer() = default;
  bool Blocks(u8* out, const u8* in, size_t length);

  EvpCipherCtxPtr m_ctx;
  bool m_encrypt = true;
  bool m_padding = true;
  u8 m_held[16] = {};
  size_t m_heldCount = 0;
};

}  // namespace Tokra

// Cipher handles (an opaque heap cipher context). The Init functions answer the crypto library's init result
// (0 with a null handle pointer or an id without a cipher).
KRN_API int Ossl_EncryptInitEx(void** handle, Tokra::u32 keyId, const Tokra::u8* key, const Tokra::u8* iv,
                               Tokra::u8 padding);
KRN_API int Ossl_DecryptInitEx(void** handle, Tokra::u32 keyId, const Tokra::u8* key, const Tokra::u8* iv,
                               Tokra::u8 padding);
KRN_API int Ossl_EncryptInit(void** handle, Tokra::u32 keyId, const Tokra::u8* key, const Tokra::u8* iv);
KRN_API int Ossl_DecryptInit(void** handle, Tokra::u32 keyId, const Tokra::u8* key, const Tokra::u8* iv);
// out needs room for the input length plus one block.
KRN_API int Ossl_EncryptUpdate(void* handle, Tokra::u8* out, int* outLength, const Tokra::u8* in, int inLength);
KRN_API int Ossl_DecryptUpdate(void* handle, Tokra::u8* out, int* outLength, const Tokra::u8* in, int inLength);
// Always dispose of the handle; the final step runs only when both pointers are given (and, decrypting, the
// length is not 0).
KRN_API int Ossl_EncryptFinal(void* handle, Tokra::u8* out, int* outLength);
KRN_API int Ossl_DecryptFinal(void* handle, Tokra::u8* out, int* outLength);
KRN_API int Ossl_Cipher_SetPadding(void* handle, int flag);
KRN_API int Ossl_RC2_SetKey(void* handle, int keyLength, const Tokra::u8* key, int effectiveBits);

// AES handles: key id 22 CBC, 23 ECB; encrypt 1 encrypts, anything else decrypts.
KRN_API int Ossl_CipherInit_AES(void** handle, Tokra::u32 keyId, const Tokra::u8* key, int keyLength,
                                const Tokra::u8* iv, int ivLength, int encrypt);
KRN_API int Ossl_CipherUpdate_AES(void* handle, Tokra::u8* out, int* outLength, const Tokra::u8* in, int inLength);
// Frees the handle on success; 0 for a bad final block (the handle is then kept).
KRN_API int Ossl_CipherFinal_AES(void* handle, Tokra::u8* out, int* outLength);

// One-shot, in place: the buffer needs room for the length plus one block. The IV is zero (the token's
// peers expect it); a key id with the top bit set switches padding off. The new length, or -1.
KRN_API int ALG_Encrypt(Tokra::u8* buffer, int length, const Tokra::u8* key, Tokra::u32 keyId);
KRN_API int ALG_Decrypt(Tokra::u8* buffer, int length, const Tokra::u8* key, Tokra::u32 keyId);

// EVP_BytesToKey with MD5, no salt and one iteration for the id's cipher: the key (its length, at most 32
// bytes) and the IV (at most 16 bytes); 0 for an id without a cipher. Kept for data made with this legacy
// derivation; it is no way to protect a new secret with a password.
KRN_API int Ossl_BytesToKey(Tokra::u32 keyId, const Tokra::u8* password, int passwordLength, Tokra::u8* key,
                            Tokra::u8* iv);

// Seeds the generator when a seed is given and fills out when given: the generator's result, or 1.
KRN_API int Ossl_GetBytes(const Tokra::u8* seed, int seedLength, Tokra::u8* out, int outLength);
