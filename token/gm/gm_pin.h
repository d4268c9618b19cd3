// GM PIN operations and the PIN cache: conversion, verification, change, local and remote unblock, PIN and
// fingerprint retry information (kept in the shared application record), the 72-byte cached PIN entries of
// the slot layer, the device-authentication key and the shared administrator PIN (function-list slots 8 and
// 64 to 76, 114).
#pragma once

#include "common/runtime/qe_types.h"
#include "token/gm/gm_context.h"

struct BlkRemoteAuthParamTag;

// The PIN information of type 1 from the record while its flag 1 is set, else from the card (and kept in
// the record for type 1). Outputs may be null.
QE_API u32 gmGetPinInfoWithCache(u32 slot, BlkAppIdInfoTag *record, u32 type, u32 *remaining, u32 *maximum,
                                 u32 *isDefault);
// A user PIN changed or unblocked: the record's PIN information is read again next time, the token
// information is invalidated and every process is told (event 0x30).
QE_API u32 gmUpdatePinChangeInAppInfo(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record);

QE_API u32 GMTokenVerifyDevAuthKey(u32 slot, const u8 *data, u32 len);
QE_API u32 GMTokenChangeDevAuthKey(u32 slot, const u8 *data, u32 len);
QE_API u32 GMPinExtConvert(u32 slot, u32 *type, const u8 *pin, u32 len, u8 *out, u32 *outLen);
QE_API u32 GMTokenVerifyPin(u32 slot, u32 app, u32 type, const u8 *pin, u32 len);
QE_API u32 GMTokenChangePin(u32 slot, u32 app, u32 type, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen);
QE_API u32 GMTokenUnblockPin(u32 slot, u32 app, const u8 *soPin, u32 soLen, const u8 *newPin, u32 newLen);
// The card's unblock command for a card application id (the sender behind GMTokenUnblockPin).
QE_API u32 UnblockPinGM(u32 slot, u32 appId, const u8 *soPin, u32 soLen, const u8 *newPin, u32 newLen);
QE_API u32 GMTokenGetRemoteAuthParam(u32 slot, u32 app, u32 ignored, u8 *data, u32 len, u32 *outLen);
QE_API u32 GMTokenUnblockPinRemote(u32 slot, u32 app, const BlkRemoteAuthParamTag *params, void *ignored1,
                                   void *ignored2, const u8 *newPin, u32 newLen);
QE_API u32 GMTokenCachePinGet(u32 slot, u32 app, u32 type, u32 place, u8 out[72]);
QE_API u32 GMTokenCachePinSet(u32 slot, u32 app, u32 type, const u8 in[72]);
QE_API u32 GMTokenCachePinClr(u32 slot, u32 app, u32 type);
QE_API u32 GMTokenCachePinClrEx(u32 slot, u32 type, u32 place);
QE_API u32 GMTokenGetPinInfo(u32 slot, u32 app, u32 type, u32 *maximum, u32 *remaining, u32 *isDefault);
QE_API u32 GMTokenCachePinInfoClr(u32 slot, u32 app, u32 type);
QE_API u32 GMTokenShareAdminPinInit(u32 slot, const u8 *data, u32 len);
