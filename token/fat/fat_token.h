// The Fat family's operations of the token function list: connection and events, token information and
// settings, PINs and the PIN cache. Each takes the slot id first and answers a u32 result.
#pragma once

#include "common/runtime/qe_types.h"
#include "token/common/token_records.h"
#include "token/funclist/connect_info.h"
#include "token/funclist/token_funclist.h"

struct BlkFatInfoTag;

// The parameter record of GetParam and SetParam: only the third word (the card's software setting) is used.
struct BlkFatParamTag {
  u32 unused[2];
  u32 softwareSetting;
};

// Connection and events.
QE_API u32 FatTokenConnect(u32 slot, u8 head[16], void *connectInfo);
QE_API u32 FatTokenDisconnect(u32 slot);
QE_API u32 FatTokenUpdateState(u32 slot);
QE_API u32 FatTokenPeekEvent(u32 slot, u32 peekOnly, u32 *events);
QE_API u32 FatTokenSetEvent(u32 slot, u32 events);
QE_API u32 FatTokenHandleEvent(u32 slot, u32 events);

// Token information and settings.
QE_API u32 FatTokenGetVidPid(u32 slot, u16 *vid, u16 *pid);
QE_API u32 FatTokenInit(u32 slot, const void *params);
QE_API u32 FatTokenGetRemoteAuthParam(u32 slot, u32 app, u32 kind, u8 *data, u32 dataLen, u32 *outLen);
QE_API u32 FatTokenInitRemote(u32 slot, const BlkRemoteAuthParamTag *auth, const void *params, u8 *out, u32 *outLen);
QE_API u32 FatTokenGetInfo(u32 slot, BlkTokenInfoTag *info);
QE_API u32 FatTokenGetInfoEx(u32 slot, u8 out[32]);
QE_API u32 FatTokenGenRand(u32 slot, u8 *out, u32 len);
// The protect-key parameters of UpdateProtectKey: a word the caller keeps, the key length and the key.
struct BlkFatProtectKeyParamTag {
  u32 word0;
  u32 keyLen;
  u8 key[64];
};
QE_API u32 FatTokenUpdateProtectKey(u32 slot, const void *params);
QE_API u32 FatTokenChangeLabel(u32 slot, const u8 *label, u32 len);
QE_API u32 FatTokenSetWarningMsg(u32 slot, const char *text);
QE_API u32 FatTokenGetWarningMsg(u32 slot, char *out, u32 *len);
QE_API u32 FatTokenGetMediaId(u32 slot, u8 *out, u32 *len);
QE_API u32 FatTokenSendApdu(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 FatTokenReset(u32 slot, u8 *atr, u32 *len);
QE_API u32 FatTokenSelectFile(u32 slot, u32 fileId);
QE_API u32 FatTokenGetParam(u32 slot, void *param);
QE_API u32 FatTokenSetParam(u32 slot, const void *param);
QE_API u32 FatTokenSet2GSignTimeOut(u32 slot, u32 seconds);
QE_API u32 FatTokenUiGetConfig(u32 slot, u32 app, u32 operation, BlkUiConfigTag *cfg);
QE_API u32 FatTokenSetParamEx(u32 slot, u32 id, const void *data);
QE_API u32 FatTokenGetParamEx(u32 slot, u32 id, u32 *out, u32 *len);

// PINs and the PIN cache.
QE_API u32 FatTokenVerifyDevAuthKey(u32 slot, const u8 *key, u32 len);
QE_API u32 FatTokenChangeDevAuthKey(u32 slot, const u8 *key, u32 len);
QE_API u32 FatPinExtConvert(u32 slot, u32 *pinType, const u8 *pin, u32 len, u8 *out, u32 *outLen);
QE_API u32 FatTokenVerifyPin(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len);
QE_API u32 FatTokenChangePin(u32 slot, u32 app, u32 pinType, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                             u32 newLen);
QE_API u32 FatTokenUnblockPin(u32 slot, u32 app, const u8 *unblockKey, u32 unblockLen, const u8 *newPin, u32 newLen);
QE_API u32 FatTokenUnblockPinRemote(u32 slot, u32 app, const BlkRemoteAuthParamTag *auth, void *arg1, void *arg2,
                                    const u8 *newPin, u32 newLen);
QE_API u32 FatTokenCachePinGet(u32 slot, u32 app, u32 pinType, u32 location, u8 record[72]);
QE_API u32 FatTokenCachePinSet(u32 slot, u32 app, u32 pinType, const u8 record[72]);
QE_API u32 FatTokenCachePinClr(u32 slot, u32 app, u32 pinType);
QE_API u32 FatTokenCachePinClrEx(u32 slot, u32 pinType, u32 location);
QE_API u32 FatTokenGetPinInfo(u32 slot, u32 app, u32 pinType, u32 *maximum, u32 *remaining, u32 *isDefault);
QE_API u32 FatTokenCachePinInfoClr(u32 slot, u32 app, u32 pinType);

// The family's function list.
QE_API u32 FatTokenGetFunList(BlkTokenFunListTag *list);

// Helpers of the device-information text (hook [19] of the slot layer): the label, and the user PIN's
// information as GetPinInfo reports it.
QE_API u32 PlatformGetTokenName(u32 slot, char *name, u32 *len);
QE_API u32 PlatformGetPinInfo(u32 slot, u32 pinType, u32 *maximum, u32 *remaining, u32 *isDefault);

namespace qe::fat {

constexpr u32 kEventResumed = 0x04, kEventFormatted = 0x08, kEventContent = 0x10, kEventPin = 0x20;

// Application index check shared by the operations: 0 and 255 only (0xE0603005).
inline u32 CheckApp(u32 app) { return app == 0 || app == 255 ? 0u : 0xE0603005u; }

// The token information file 0xF001, first 56 bytes, from the shared cache or the card.
u32 ReadInfoFile(BlkFatInfoTag *ctx, u8 out[56]);
// Writes bytes of the information file at offset (making the table file current first) and invalidates its
// cache.
u32 WriteInfoFile(BlkFatInfoTag *ctx, u32 offset, const u8 *data, u32 len);
// The information of a card PIN reference; reference 1 through the shared cache.
u32 ReadPinInfo(BlkFatInfoTag *ctx, u32 ref, u32 *maximum, u32 *remaining, u32 *state);
// Stores the user PIN's remaining retries in the shared cache (keeps it valid).
void StoreUserPinRemaining(BlkFatInfoTag *ctx, u32 remaining);
// Zeroes this process's cached user PIN record.
void WipeInProcessPinCache(BlkFatInfoTag *ctx);
// Zeroes the shared and in-process caches of the user PIN record.
void WipePinCaches(BlkFatInfoTag *ctx);
// The user's rights of this process over the private files (region 2): given by a verified user PIN, taken
// by a refused one and by every clear of the PIN cache. Taking them also drops the cached private blocks.
void GrantUserRights(BlkFatInfoTag *ctx);
void RevokeUserRights(BlkFatInfoTag *ctx);

}  // namespace qe::fat
