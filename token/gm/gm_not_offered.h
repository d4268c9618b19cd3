// The GM family's operations that the card does not offer: each answers its fixed code for any arguments,
// without a context and without touching the card. They hold their slots of the family's function list
// and are exported as the family's other operations are.
#pragma once

#include "token/funclist/token_funclist.h"

// 0xE0603001: not offered.
QE_API u32 GMTokenInitRemote(u32 slot, const BlkRemoteAuthParamTag *auth, const void *params, u8 *out, u32 *outLen);
QE_API u32 GMTokenGetInfoEx(u32 slot, u8 out[32]);
QE_API u32 GMTokenGetProtectKeyInfo(u32 slot, void *info);
QE_API u32 GMTokenUpdateProtectKey(u32 slot, const void *params);
QE_API u32 GMTokenGetCharSetList(u32 slot, u32 *list, u32 *count);
QE_API u32 GMTokenGetCharSet(u32 slot, u32 *value);
QE_API u32 GMTokenSetCharSet(u32 slot, u32 value);
QE_API u32 GMTokenGetLangIdList(u32 slot, u32 *list, u32 *count);
QE_API u32 GMTokenGetLangId(u32 slot, u32 *value);
QE_API u32 GMTokenSetLangId(u32 slot, u32 value);
QE_API u32 GMTokenSelectFile(u32 slot, u32 fileId);
QE_API u32 GMTokenGetParam(u32 slot, void *param);
QE_API u32 GMTokenSetParam(u32 slot, const void *param);
QE_API u32 GMTokenSet2GSignTimeOut(u32 slot, u32 seconds);
QE_API u32 GMCntReadEncryptedPubKey(u32 slot, u32 app, const u32 *keyList, const void *params, u8 *out, u32 *outLen);
QE_API u32 GMCntSign2G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *request, void *arg1, void *arg2);
QE_API u32 GMCntGetDevSignature(u32 slot, u32 app, u32 cnt, u32 keySpec, void *request);
QE_API u32 GMCntCheckKeypairMatch(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *match);
QE_API u32 GMTokenHashInit(u32 slot, u32 hashId, const u8 *data, u32 len);
QE_API u32 GMTokenHashUpdate(u32 slot, u32 hashId, const u8 *data, u32 len, void *arg1, void *arg2);
QE_API u32 GMTokenHashFinal(u32 slot, u32 hashId, const u8 *data, u32 len, u8 *out, u32 *outLen);
QE_API u32 GMFileCreate(u32 slot, const void *attributes, u32 *handle);
QE_API u32 GMFileFind(u32 slot, u32 fileId, u32 *handle);
QE_API u32 GMFileGetAttr(u32 slot, u32 handle, void *attributes);
QE_API u32 GMFileCreateViaName(u32 slot, const char *name, u32 size, u32 fileType, u32 *handle);
QE_API u32 GMFileEnum(u32 slot, u32 fileType, u32 *handles, u32 *count);
QE_API u32 GMTokenSKeyFind(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, u32 *keyId);
QE_API u32 GMTokenSetParamEx(u32 slot, u32 id, const void *data);
QE_API u32 GMTokenGetParamEx(u32 slot, u32 id, u32 *out, u32 *len);
// 0xE0600013: no temporary key pairs on this card.
QE_API u32 GMTokenGenTempKey(u32 slot, u32 algorithm, u32 bits, BlkAsymKeyTag *out);
