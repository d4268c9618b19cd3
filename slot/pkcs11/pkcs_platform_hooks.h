// The functions this build places in the back end's hook table. Keysets follow the label model: a
// container's name is the object's CKA_LABEL, and a key's CKA_ID is the label followed by "#1" (signature
// key pair, key pair number 2) or "#2" (exchange key pair, key pair number 1).
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;
struct BlkTokenInitTag;

// Label keysets (entries 8, 9, 10) and the functions they forward to.
QE_API u32 FindKeysetForGenKeyPairByLabel(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec);
QE_API u32 FindKeysetForCreateCntObjByLabel(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec);
QE_API u32 FindKeysetForUnwrapByLabel(u32 app, const u8 *list, u32 length, u32 *cnt);
QE_API u32 PlatformPkcsFindKeysetForGenKeyPairByLabel(u32 slot, u32 app, const u8 *list, u32 len, u32 *cnt,
                                                      u32 *keySpec);
QE_API u32 PlatformPkcsFindKeysetForCreateCntObjByLabel(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 len,
                                                        u32 *cnt, u32 *keySpec);
QE_API u32 PlatformPkcsFindKeysetForUnwrapByLabel(u32 slot, u32 app, u32 unwrapKey, const u8 *list, u32 len,
                                                  u32 *cnt);

// CKA_ID and label agreement (entries 1 and 12).
QE_API u32 GetDefaultCkaIdByLabel(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out, u32 *len);
QE_API u32 PlatformPkcsGetDefaultCkaIdByLabel(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out,
                                              u32 *len);
QE_API u32 CheckKeyPairLabelAndId(const u8 *pub, u32 pubLen, const u8 *pri, u32 priLen);
QE_API u32 PlatformPkcsCheckKeyPairLabelAndId(const u8 *pub, u32 pubLen, const u8 *pri, u32 priLen);

// PIN policy before private-key use (operations: 1 key-pair generation, 2 decryption, 3 signing of
// recognised data, 4 other signing, 8 key-pair import) and the before-hooks (entries 2 to 5).
QE_API u32 AssureUserPinModifyAndVerifyNoUi(u32 slot, u32 app, u32 operation);
QE_API u32 PlatformPkcsGenKeyPairBefore(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 alg, u32 bits, u32 *genOption);
QE_API u32 PlatformPkcsDecBefore(u32 slot, u32 app, u32 cnt, u32 keySpec);
QE_API u32 PlatformPkcsImportKeyBefore(u32 slot, u32 app, u32 cnt, u32 keySpec);
QE_API u32 PlatformPkcsSignBefore(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashAlg, u32 hash);

// Token initialisation parameters (entry 7) and PIN verification (entry 20).
QE_API u32 PlatformPkcsInitTokenBeforeV1(u32 slot, const void *params, BlkTokenInitTag *init);
QE_API u32 PlatformPkcsVerifyPinStdWithFp(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len);
QE_API u32 PlatformPkcsVerifyPinStd(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len);
// The configured sentinel PIN that asks for the library's own PIN entry; compared in constant time.
QE_API bool IsSpecialPinForPromptUi(const u8 *pin, u32 len);

// Wrapped key-pair import (entry 21) and signing (entry 22).
QE_API u32 PlatformPkcsImportKeyPairStd(u32 slot, u32 app, u32 cnt, u32 alg, u32 keySpec, u32 unwrapKeySpec,
                                        const u8 *blob, u32 len);
QE_API u32 PlatformPkcsImportKeyPairKSPA(u32 cnt, u32 alg, u32 keySpec, u32 unwrapKeySpec, const u8 *blob, u32 len);
QE_API u32 PlatformPkcsCntSignStd(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashAlg, u32 hash, u8 *sig,
                                  u32 *sigLen);

struct BlkCntEnvelopeTag;
namespace qe::pkcs11 {
// The GM wrapped key-pair blob: {u16 version 1, u32 wrapping mechanism, u32 symmetric mechanism, u32 L1,
// L1 bytes wrapped key, u32 L2, L2 bytes enciphered key (for SM2 ending with X and Y)}, exactly L1 + L2 + 18
// bytes. The envelope points into the blob; for SM2 the public key is handed out beside it.
u32 ParseGmWrappedKeyBlob(const u8 *blob, u32 len, BlkCntEnvelopeTag *envelope, BlkAsymKeyTag *publicKey,
                          bool *withPublicKey);
}  // namespace qe::pkcs11

// The token-initialisation parameters a front end hands to PKLib_InitToken.
#pragma pack(push, 1)
struct BlkPkcsInitTokenParamTag {
  u8 reserved[9];
  const u8 *pin;
  u8 pinLen;
  char label[32];  // blank-padded
};
#pragma pack(pop)
static_assert(sizeof(BlkPkcsInitTokenParamTag) == 50);
