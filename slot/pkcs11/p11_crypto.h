// Keys and cryptography of the back end: key-pair generation into a container, import of a wrapped key pair,
// encryption, decryption, signing and verification with a container's keys, the SM2 public key, hashing over
// the slot library's hash handles, random numbers, symmetric ciphers with a key given in clear and extended
// mechanism definitions. Key handles are those of the object store; lengths by pointer are u64 rooms in and
// lengths out.
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/pkcs11/pkcs_types.h"

QE_API u32 PKLib_GenerateKeyPair(u64 keyType, u64 slot, const BlkPklibTemplateTag *publicTemplate,
                                 const BlkPklibTemplateTag *privateTemplate, u64 *publicKey, u64 *privateKey);
// The handle written is that of the private key object.
QE_API u32 PKLib_UnwrapKey(u64 slot, u64 keyType, u64 unwrappingKey, const u8 *list, u64 listLength,
                           const u8 *wrapped, u64 wrappedLength, u64 *key);
// *xLength and *yLength: the rooms of x and y in (null buffers ask for the length), the length out.
QE_API u32 PKLib_ReadSm2PubKey(u64 slot, u64 key, u8 *x, u64 *xLength, u8 *y, u64 *yLength);
QE_API u32 PKLib_PubKeyEnc(u64 slot, u64 key, u8 *out, u64 *outLength, const u8 *in, u64 inLength, u64 padding);
QE_API u32 PKLib_PriKeyDec(u64 slot, u64 key, u8 *out, u64 *outLength, const u8 *in, u64 inLength, u64 padding);
QE_API u32 PKLib_PriKeySign(u64 mechanism, u64 reserved, u64 slot, u64 key, u64 hash, u8 *signature,
                            u64 *signatureLength);
QE_API u32 PKLib_PubKeyVerify(u64 reserved, u64 slot, u64 key, u64 hash, const u8 *signature, u64 signatureLength);

QE_API u32 PKLib_HashInit(u64 slot, u64 mechanism, u64 *hash);
QE_API u32 PKLib_HashUpdate(u64 hash, const u8 *data, u64 length);
QE_API u32 PKLib_HashFinal(u64 hash, u8 *out, u64 *length);
QE_API u32 PKLib_HashSetValue(u64 hash, const u8 *value, u64 length);
QE_API u32 PKlib_HashHandleClose(u64 hash);
QE_API u32 PKLib_Hash(...);
QE_API u32 PKLib_GetRandom(u64 slot, u8 *buffer, u64 length);

// kind 16 DES/triple DES by key length, 17 SSF33 (on the token), 19 AES by key length; mode 2 CBC, else ECB.
// No padding: the input is a whole number of blocks, and the output needs the input's length.
QE_API u32 PKLib_Encrypt(u64 slot, u64 reserved, u8 kind, u8 mode, const u8 *key, u64 keyLength, const u8 *iv,
                         u64 ivLength, u8 *out, u64 *outLength, const u8 *in, u64 inLength);
QE_API u32 PKLib_Decrypt(u64 slot, u64 reserved, u8 kind, u8 mode, const u8 *key, u64 keyLength, const u8 *iv,
                         u64 ivLength, u8 *out, u64 *outLength, const u8 *in, u64 inLength);

// Asks Pkcs hook 23 for an extended mechanism definition; the further arguments are handed on.
QE_API u32 PKLib_GetPkcs11ExMechDef(u32 *definition, void *arg1, void *arg2, void *arg3);

namespace qe::pkcs11 {

// The hash algorithm id of a digest mechanism; 0 for an unknown mechanism.
u32 GetSlotHashAlgId(u64 mechanism);
// The symmetric algorithm id of a key kind and key length; 0 for an unknown pair.
u32 ChangeAlgId(u32 kind, u64 keyLength);

}  // namespace qe::pkcs11
