// The Fat card command builders: one exported function per card command. Each builds its command from a
// fixed header, sends it plain or through the family's send hook and checks the answer against its layout.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"
#include "token/fat/cos_cache.h"

QE_API u32 CosReset(u32 slot, u8 *atr, u32 *atrLen);
QE_API u32 CosFmtCallBack(u32 slot);
QE_API u32 CosGetGlobalInfo(u32 slot, BlkCosCacheTag **cache);
QE_API u32 CosGetAbility(u32 slot, BlkCosAbilityTag *out);
QE_API u32 CosGetVersion(u32 slot, u16 param, u16 *version);
QE_API u32 QeCosGetSn(u32 slot, BlkCosCacheTag *cache);
QE_API u32 CosGetSn(u32 slot, u8 *out, u32 *len);
QE_API u32 CosGetVidPid(u32 slot, u16 *vid, u16 *pid);
QE_API u32 CosGetAppData(u32 slot, u16 tag, u16 length, u32 *found, u8 *out);
QE_API u32 CosGetMediaId(u32 slot, u8 *out, u32 *len);
QE_API u32 CosGet2GSignTimeOut(u32 slot, u32 *seconds);

QE_API u32 CosSelectFile(u32 slot, u16 fid);
QE_API u32 CosReadFile(u32 slot, u32 offset, u32 length, u8 *out);
QE_API u32 CosWriteFile(u32 slot, const u8 *data, u32 offset, u32 length);
QE_API u32 CosGetPinInfo(u32 slot, u32 pinId, u32 *remaining, u32 *maximum, u32 *state);

QE_API u32 CosRsaPriOp(u32 slot, u16 keyId, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 CosSign1G(u32 slot, u16 keyId, u8 p2, const u8 *hash, u32 hashLen, u8 *out, u32 *outLen);
QE_API u32 CosSign2G(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *state, u32 stateLen, u32 count, u8 tail,
                     const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 CosSign2GGetResult(u32 slot, u8 *out, u32 *outLen);
QE_API u32 CosOperationCancel(u32 slot);
QE_API u32 CosSign2GPoll(u32 slot, u32 seconds);
QE_API u32 CosInitApp(u32 slot, u16 appId, u8 *out, u32 *outLen);
QE_API u32 CosSendApdu(u32 slot, const u8 *apdu, u32 len, u8 *out, u32 *outLen);

// Key blocks as the card returns them; blockLen bounds every length the block claims.
QE_API u32 PubKeyFromCos(const u8 *block, u32 blockLen, BlkAsymKeyTag *key);
QE_API u32 PriKeyFromCos(const u8 *block, u32 blockLen, BlkAsymKeyTag *key);
QE_API u32 CosGenKey(u32 slot, u16 pubFid, u16 priFid, u8 p2, u16 param, BlkAsymKeyTag *key);
QE_API u32 CosCheckKeyPairMatch(u32 slot, u16 pubFid, u16 priFid);
QE_API u32 CosReadKeyAttr(u32 slot, u16 fid, u8 *a, u8 *b);
QE_API u32 CosDeleteFile(u32 slot, u16 fid);
