// The token function list: the 127 operations that each card family offers the slot layer, in one table of
// function pointers. The slot layer keeps a copy per slot and calls the family only through it.
//
// Conventions shared by every operation: the slot id (1..32, numbered by the device layer) comes first;
// applications and containers travel as indices (the Fat family accepts only application 0 and 255 and
// counts containers from 1); key specs are 1 (exchange) and 2 (signature); every operation answers a u32
// result, 0 for success. An operation whose customer hook is empty answers 0xE0600003. A slot may be null
// (the family does not offer it): callers test the pointer first.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

// Records that belong to the card families and the slot layer; the list only carries pointers to them.
struct BlkTokenInfoTag;
struct BlkUiConfigTag;
struct BlkAsymKeyTag;
struct BlkRemoteAuthParamTag;
struct BlkSKeyImportInfoTag;
struct BlkFpEnumInfoTag;

constexpr u32 kTokenFunListSize = 0x400;
constexpr u32 kTokenFunListVersion = 0x01000000;
constexpr u32 kTokenFunCount = 127;

struct BlkTokenFunListTag {
  u32 size;     // 0x400, written by the slot layer
  u32 version;  // 0x01000000, written by the slot layer

  // Connection and events
  u32 (*Connect)(u32 slot, u8 head[16], void *connectInfo);
  // removed 1: the token is gone, so nothing is sent to it.
  u32 (*Disconnect)(u32 slot, u32 removed);
  u32 (*UpdateState)(u32 slot);
  u32 (*PeekEvent)(u32 slot, u32 peekOnly, u32 *events);
  u32 (*SetEvent)(u32 slot, u32 events);
  u32 (*HandleEvent)(u32 slot, u32 events);
  // Token information and settings
  u32 (*GetVidPid)(u32 slot, u16 *vid, u16 *pid);
  u32 (*Init)(u32 slot, const void *params);
  u32 (*GetRemoteAuthParam)(u32 slot, u32 app, u32 kind, u8 *data, u32 dataLen, u32 *outLen);
  u32 (*InitRemote)(u32 slot, const BlkRemoteAuthParamTag *auth, const void *params, u8 *out, u32 *outLen);
  u32 (*GetInfo)(u32 slot, BlkTokenInfoTag *info);
  u32 (*GetInfoEx)(u32 slot, u8 out[32]);
  u32 (*GenRand)(u32 slot, u8 *out, u32 len);
  u32 (*GetProtectKeyInfo)(u32 slot, void *info);
  u32 (*UpdateProtectKey)(u32 slot, const void *params);
  u32 (*ChangeLabel)(u32 slot, const u8 *label, u32 len);
  u32 (*GetCharSetList)(u32 slot, u32 *list, u32 *count);
  u32 (*GetCharSet)(u32 slot, u32 *value);
  u32 (*SetCharSet)(u32 slot, u32 value);
  u32 (*GetLangIdList)(u32 slot, u32 *list, u32 *count);
  u32 (*GetLangId)(u32 slot, u32 *value);
  u32 (*SetLangId)(u32 slot, u32 value);
  u32 (*SetWarningMsg)(u32 slot, const char *text);
  u32 (*GetWarningMsg)(u32 slot, char *out, u32 *len);
  u32 (*GetMediaId)(u32 slot, u8 *out, u32 *len);
  u32 (*SendApdu)(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
  u32 (*Reset)(u32 slot, u8 *atr, u32 *len);
  u32 (*SelectFile)(u32 slot, u32 fileId);
  u32 (*GetParam)(u32 slot, void *param);
  u32 (*SetParam)(u32 slot, const void *param);
  u32 (*Set2GSignTimeOut)(u32 slot, u32 seconds);
  u32 (*GenTempKey)(u32 slot, u32 algorithm, u32 bits, BlkAsymKeyTag *out);
  u32 (*UiGetConfig)(u32 slot, u32 app, u32 operation, BlkUiConfigTag *cfg);
  // Applications
  u32 (*AppCreate)(u32 slot, const char *name, const u8 *adminPin, u32 adminPinLen, u32 adminRetries,
                   const u8 *userPin, u32 userPinLen, u32 userRetries, u32 fileRights, u32 *app);
  u32 (*AppEnum)(u32 slot, char *names, u32 *len);
  u32 (*AppDelete)(u32 slot, const char *name);
  u32 (*AppOpen)(u32 slot, const char *name, u32 *app);
  u32 (*AppGetId)(u32 slot, u32 appId, u32 *app);
  u32 (*AppClose)(u32 slot, u32 app);
  u32 (*AppClearSecureState)(u32 slot, u32 app);
  u32 (*AppGetInfo)(u32 slot, u32 app, void *info);
  // Containers and their keys
  u32 (*CntGetId)(u32 slot, u32 app, u32 cnt, u32 *id);
  u32 (*CntList)(u32 slot, u32 app, u32 *indices, u32 *count);
  u32 (*CntListName)(u32 slot, u32 app, char *names, u32 *len);
  u32 (*CntFind)(u32 slot, u32 app, const char *name, u32 *cnt);
  u32 (*CntCreate)(u32 slot, u32 app, const char *name, u32 *cnt);
  u32 (*CntDelete)(u32 slot, u32 app, u32 cnt, u32 flags);
  u32 (*CntGenKey)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits, u32 param);
  u32 (*CntWriteCert)(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 len);
  u32 (*CntReadCert)(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *len);
  u32 (*CntGetInfo)(u32 slot, u32 app, u32 cnt, void *info);
  u32 (*CntReadPubKey)(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkAsymKeyTag *out);
  u32 (*CntReadEncryptedPubKey)(u32 slot, u32 app, const u32 *keyList, const void *params, u8 *out, u32 *outLen);
  u32 (*CntWriteAsymKey)(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 isPrivate);
  u32 (*CntEnc)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, u32 raw, const u8 *in, u32 inLen, u8 *out,
                u32 *outLen);
  u32 (*CntDec)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 phase, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  u32 (*CntSign1G)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, const u8 *hash, u32 hashLen, u32 flag,
                   u8 *sig, u32 *sigLen);
  u32 (*CntSign2G)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *request, void *arg1, void *arg2);
  u32 (*CntVerifySig1G)(u32 slot, const BlkAsymKeyTag *key, u32 hashId, const u8 *hash, u32 hashLen, const u8 *sig,
                        u32 sigLen);
  u32 (*CntVerifySig2G)(u32 slot, const BlkAsymKeyTag *key, const void *hashRecord, const u8 *sig, u32 sigLen);
  u32 (*CntEnvImportAsymKey)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 wrappingKeySpec, const void *envelope,
                             const void *params);
  u32 (*CntGetDevSignature)(u32 slot, u32 app, u32 cnt, u32 keySpec, void *request);
  u32 (*CntReadKeyUsage)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *usage);
  u32 (*CntCheckKeypairMatch)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *match);
  // PINs and device authentication
  u32 (*VerifyDevAuthKey)(u32 slot, const u8 *key, u32 len);
  u32 (*ChangeDevAuthKey)(u32 slot, const u8 *key, u32 len);
  u32 (*PinExtConvert)(u32 slot, u32 *pinType, const u8 *pin, u32 len, u8 *out, u32 *outLen);
  u32 (*VerifyPin)(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len);
  u32 (*ChangePin)(u32 slot, u32 app, u32 pinType, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen);
  u32 (*UnblockPin)(u32 slot, u32 app, const u8 *unblockKey, u32 unblockLen, const u8 *newPin, u32 newLen);
  u32 (*UnblockPinRemote)(u32 slot, u32 app, const BlkRemoteAuthParamTag *auth, void *arg1, void *arg2,
                          const u8 *newPin, u32 newLen);
  u32 (*CachePinGet)(u32 slot, u32 app, u32 pinType, u32 location, u8 record[72]);
  u32 (*CachePinSet)(u32 slot, u32 app, u32 pinType, const u8 record[72]);
  u32 (*CachePinClr)(u32 slot, u32 app, u32 pinType);
  u32 (*CachePinClrEx)(u32 slot, u32 pinType, u32 location);
  u32 (*GetPinInfo)(u32 slot, u32 app, u32 pinType, u32 *maximum, u32 *remaining, u32 *isDefault);
  u32 (*CachePinInfoClr)(u32 slot, u32 app, u32 pinType);
  // Hashing on the token
  u32 (*HashInit)(u32 slot, u32 hashId, const u8 *data, u32 len);
  u32 (*HashUpdate)(u32 slot, u32 hashId, const u8 *data, u32 len, void *arg1, void *arg2);
  u32 (*HashFinal)(u32 slot, u32 hashId, const u8 *data, u32 len, u8 *out, u32 *outLen);
  // Files
  u32 (*FileCreate)(u32 slot, const void *attributes, u32 *handle);
  u32 (*FileDelete)(u32 slot, u32 app, u32 handle);
  u32 (*FileFind)(u32 slot, u32 fileId, u32 *handle);
  u32 (*FileFindEx)(u32 slot, u32 app, const char *name, u32 *handle);
  u32 (*FileGetAttr)(u32 slot, u32 handle, void *attributes);
  u32 (*FileGetAttrEx)(u32 slot, u32 app, u32 handle, u8 attributes[176]);
  u32 (*FileRead)(u32 slot, u32 app, u32 handle, u8 *out, u32 offset, u32 len);
  u32 (*FileWrite)(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 len);
  u32 (*FileCreateViaName)(u32 slot, const char *name, u32 size, u32 fileType, u32 *handle);
  u32 (*FileCreateViaNameEx)(u32 slot, u32 app, const char *name, u32 size, u32 readRights, u32 writeRights,
                             u32 *handle);
  u32 (*FileEnum)(u32 slot, u32 fileType, u32 *handles, u32 *count);
  u32 (*FileEnumName)(u32 slot, u32 app, char *names, u32 *len);
  u32 (*FileGetName)(u32 slot, u32 app, u32 handle, char *name, u32 *len);
  // Session keys
  u32 (*SKeyCreate)(u32 slot, u32 app, u32 cnt, u32 algorithm, u32 mode, const BlkAsymKeyTag *wrappingKey, u8 *out,
                    u32 *outLen, u32 *keyId);
  u32 (*SKeyCreate2)(u32 slot, u32 app, u32 cnt, u32 unused, u32 mode, u32 keyId);
  u32 (*SKeyExport)(u32 slot, u32 app, u32 cnt, u32 keyId, u32 algorithm, const BlkAsymKeyTag *wrappingKey, u8 *out,
                    u32 *outLen);
  u32 (*SKeyImport)(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, const u8 *data, u32 len,
                    u32 *keyId);
  u32 (*SKeyDestroy)(u32 slot, u32 app, u32 cnt, u32 keyId);
  u32 (*SKeyOperationInit)(u32 slot, u32 app, u32 cnt, u32 keyId, const void *params);
  u32 (*SKeyOperationUpdate)(u32 slot, u32 app, u32 cnt, u32 keyId, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  u32 (*SKeyOperationFinal)(u32 slot, u32 app, u32 cnt, u32 keyId, u8 *out, u32 *outLen);
  // SM2 key agreement: the agreement data travel as the family's own argument records.
  u32 (*CntSm2KeyAgreeGenData)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, void *a, void *b, void *c,
                               void *d, void *e, u32 *agreementId);
  u32 (*CntSm2KeyAgreeGenDataAndKey)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, void *a, void *b,
                                     void *c, void *d, void *e, void *f, void *g, void *h, void *i, u32 *keyId);
  u32 (*CntSm2KeyAgreeGenKey)(u32 slot, u32 app, u32 cnt, u32 algorithm, void *a, void *b, void *c, void *d,
                              u32 *keyId);
  // Objects
  u32 (*ObjectList)(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count);
  u32 (*ObjectFilter)(u32 slot, u32 app, u32 objectClass, u32 *ids, u32 *count);
  u32 (*ObjectRead)(u32 slot, u32 app, u32 id, u8 *out, u32 *len);
  u32 (*ObjectWrite)(u32 slot, u32 app, u32 id, const u8 *data, u32 len);
  u32 (*ObjectCreate)(u32 slot, u32 app, u32 objectClass, u32 size, u32 *id);
  u32 (*ObjectDelete)(u32 slot, u32 app, u32 id);
  u32 (*ObjectGetKeyPairId)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId, u32 *certId);
  u32 (*ObjectGetCntIndex)(u32 slot, u32 app, u32 id, u32 *cnt, u32 *keySpec);
  u32 (*SKeyFind)(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, u32 *keyId);
  // Device settings and fingerprints
  u32 (*SetExtApduMode)(u32 slot, u32 mode);
  u32 (*ShareAdminPinInit)(u32 slot, const u8 *data, u32 len);
  u32 (*BlankDev)(u32 slot);
  u32 (*FpRegister)(u32 slot, u32 app, u32 pinType, u8 finger, u32 mode, const char *alias);
  u32 (*FpUnregister)(u32 slot, u32 app, u32 pinType, u8 finger);
  u32 (*FpEnum)(u32 slot, u32 app, u32 pinType, u8 *out, u32 *len);
  u32 (*FpGetAlias)(u32 slot, u32 app, u32 pinType, u8 finger, char *out, u32 *len);
  u32 (*FpEnumAlias)(u32 slot, u32 app, u32 pinType, BlkFpEnumInfoTag *out);
  u32 (*FpVerify)(u32 slot, u32 app, u32 pinType, u32 attempts, u8 *out, u32 *len);
  u32 (*FpVerifyPINToken)(u32 slot, u32 app, u32 pinType, const u8 *data, u32 len);
  u32 (*FpSetAlias)(u32 slot, u32 app, u32 pinType, u8 finger, const char *alias);
  u32 (*ChangeMediaId)(u32 slot, const u8 *id, u32 len);
  u32 (*SetParamEx)(u32 slot, u32 id, const void *data);
  u32 (*GetParamEx)(u32 slot, u32 id, u32 *out, u32 *len);
};

static_assert(sizeof(void *) != 8 || sizeof(BlkTokenFunListTag) == kTokenFunListSize);
static_assert(sizeof(void *) != 8 || offsetof(BlkTokenFunListTag, Connect) == 8);
static_assert(sizeof(void *) != 8 || offsetof(BlkTokenFunListTag, SKeyCreate2) == 8 + 94 * 8);
static_assert(sizeof(void *) != 8 || offsetof(BlkTokenFunListTag, FpVerify) == 8 + 121 * 8);
static_assert(sizeof(void *) != 8 || offsetof(BlkTokenFunListTag, GetParamEx) == 8 + 126 * 8);

// The list as the position-numbered slots the slot layer calls directly (0..126); null when empty.
inline void *TokenFunAt(const BlkTokenFunListTag &list, u32 index) {
  if (index >= kTokenFunCount) return nullptr;
  void *slot;
  __builtin_memcpy(&slot, reinterpret_cast<const u8 *>(&list) + 8 + index * sizeof(void *), sizeof slot);
  return slot;
}

// Fills a family's list: the family's own operations over the shared defaults. The header is left alone.
using PFN_TokenGetFunList = u32 (*)(BlkTokenFunListTag *list);

// The shared default of an operation a family does not offer: the function answers `Code` and nothing else.
template <u32 Code, typename R, typename... Args>
constexpr auto ReturnsCode(R (*)(Args...)) -> R (*)(Args...) {
  return [](Args...) -> R { return Code; };
}
