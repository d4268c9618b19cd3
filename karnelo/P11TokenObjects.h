// The provider's object, cryptographic and key-pair entries: objects go to the object cache, encryption to
// the cipher engine, digests, Base64 and PKCS #7 to the crypto interface, signing, verification and key pairs
// to the token layer with the token's key numbers. Every entry answers a 32-bit code (0 for success).
#pragma once

#include <p11-kit/pkcs11.h>

#include "karnelo/AlgCipherEngine.h"
#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraSign.h"

namespace Tokra {

// The engine behind the encryption entries, bound to the provider's object cache.
CAlgCipher& ProviderEngine();

}  // namespace Tokra

// Objects.
KRN_API Tokra::u32 P11_TOKEN_GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count);
KRN_API Tokra::u32 P11_TOKEN_SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count);
KRN_API Tokra::u32 P11_TOKEN_RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count);
KRN_API Tokra::u32 P11_TOKEN_CreateObjcet(CK_SLOT_ID slot, Tokra::u64 session, const CK_ATTRIBUTE* templ,
                                          CK_ULONG count, CK_OBJECT_HANDLE* handle);
KRN_API Tokra::u32 P11_TOKEN_CreateTokenObjcet(CK_SLOT_ID slot, Tokra::u32 flags, Tokra::u32* index,
                                               const Tokra::u8* data, Tokra::u32 length, Tokra::u32 keyPairMask);
KRN_API Tokra::u32 P11_TOKEN_DeleteObject(CK_OBJECT_HANDLE handle);
KRN_API Tokra::u32 P11_TOKEN_GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG* size);
KRN_API Tokra::u32 P11_TOKEN_FindObjectsInit(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count);
KRN_API Tokra::u32 P11_TOKEN_FindObjects(CK_OBJECT_HANDLE* found, CK_ULONG capacity, CK_ULONG* count);
KRN_API Tokra::u32 P11_TOKEN_FindObjectsFinal();

// Encryption through the caller's engine context; decryption is not offered.
KRN_API Tokra::u32 P11_TOKEN_EncryptInit(Tokra::CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism,
                                         CK_OBJECT_HANDLE key);
KRN_API Tokra::u32 P11_TOKEN_EncryptUpdate(Tokra::CK_DEVALG_DATA* context, const Tokra::u8* input,
                                           Tokra::u32 length, Tokra::u8* output, Tokra::u32* outputLength);
KRN_API Tokra::u32 P11_TOKEN_EncryptFinal(Tokra::CK_DEVALG_DATA* context, Tokra::u8* output,
                                          Tokra::u32* outputLength);
KRN_API Tokra::u32 P11_TOKEN_DecryptInit(Tokra::CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism,
                                         CK_OBJECT_HANDLE key);
KRN_API Tokra::u32 P11_TOKEN_Decrypt();
KRN_API Tokra::u32 P11_TOKEN_DecryptUpdate();
KRN_API Tokra::u32 P11_TOKEN_DecryptFinal();

// Digests; the first argument is not used. Digest and DigestFinal free the handle in every case; the digest
// output needs room for 64 bytes.
KRN_API Tokra::u32 P11_TOKEN_DigestInit(void* unused, void** handle, CK_MECHANISM_TYPE type);
KRN_API Tokra::u32 P11_TOKEN_Digest(void* unused, void* handle, const Tokra::u8* data, Tokra::u32 length,
                                    Tokra::u8* digest, Tokra::u32* digestLength);
KRN_API Tokra::u32 P11_TOKEN_DigestUpdate(void* unused, void* handle, const Tokra::u8* data, Tokra::u32 length);
KRN_API Tokra::u32 P11_TOKEN_DigestFinal(void* unused, void* handle, Tokra::u8* digest, Tokra::u32* digestLength);

// Signing with a key object's token key; *signatureLength is the room of signature (in) and the signature's
// length (out); a null signature asks for the room needed.
KRN_API Tokra::u32 P11_TOKEN_Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, const Tokra::u8* data,
                                  CK_ULONG length, Tokra::u8* signature, CK_ULONG* signatureLength);
// Verification with a token key (keyNumber not 0) or with the public key of a 768-byte "ME 3" blob.
KRN_API Tokra::u32 P11_TOKEN_Verify(CK_SLOT_ID slot, Tokra::u8 keyNumber, const Tokra::u8* publicKey,
                                    const CK_MECHANISM* mechanism, const Tokra::u8* signature,
                                    Tokra::u32 signatureLength, const Tokra::u8* data, CK_ULONG dataLength);
// The block signed; *outLength is the room of out (in) and the block's length (out).
KRN_API Tokra::u32 P11_TOKEN_VerifyRecover(CK_SLOT_ID slot, Tokra::u8 keyNumber, const Tokra::u8* publicKey,
                                           const Tokra::u8* signature, Tokra::u32 signatureLength, Tokra::u8* out,
                                           CK_ULONG* outLength);
KRN_API Tokra::u32 P11_TOKEN_Sign_TALV(CK_SLOT_ID slot, Tokra::S_TALV_SIGN_REQUEST* request);
KRN_API Tokra::u32 P11_TOKEN_Sign_TALV_Token(CK_SLOT_ID slot, Tokra::u32 keyNumber, Tokra::u32 flags,
                                             const Tokra::u8* data, Tokra::u32 length, Tokra::u8* signature,
                                             Tokra::u32* signatureLength);

// Key pairs. GeneratePairKey hands out the new key's public part (the modulus, or the 64-byte point) and its
// length; publicKey needs room for 256 bytes.
KRN_API Tokra::u32 P11_TOKEN_GeneratePairKey(CK_SLOT_ID slot, Tokra::u32 bits, void* keyData, Tokra::u32 reserved,
                                             Tokra::u8* keyNumber, Tokra::u8* publicKey, Tokra::u32* publicLength);
KRN_API Tokra::u32 P11_TOKEN_GeneratePairKey_1(CK_SLOT_ID slot, Tokra::u32* keyNumber, Tokra::u32 bits, void* keyData,
                                               Tokra::u32 reserved);
KRN_API Tokra::u32 P11_TOKEN_GeneratePairKeyEx(CK_SLOT_ID slot, Tokra::u32 kind, Tokra::S_DEV_KEYPAIRINFO* records,
                                               Tokra::u32* keyNumber, Tokra::u32* secondKeyNumber);
KRN_API Tokra::u32 P11_TOKEN_ExportPairKey(CK_SLOT_ID slot, Tokra::u32 keyNumber, Tokra::u32 flags, Tokra::u8* out,
                                           Tokra::u32* outLength);

// Encodings; the length arguments are the room (in) and the length written (out).
KRN_API Tokra::u32 P11_TOKEN_SignPKCS7(const Tokra::u8* certificate, Tokra::u32 certificateLength,
                                       const Tokra::u8* signature, Tokra::u32 signatureLength,
                                       const Tokra::u8* content, Tokra::u32 contentLength, Tokra::u8* der,
                                       Tokra::u64* derLength);
KRN_API Tokra::u32 P11_TOKEN_Base64Encode(const Tokra::u8* data, Tokra::u32 length, char* text,
                                          Tokra::u64* textLength);
KRN_API Tokra::u32 P11_TOKEN_Base64Decode(const char* text, Tokra::u32 length, Tokra::u8* data,
                                          Tokra::u64* dataLength);
