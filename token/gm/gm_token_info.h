// The GM token-level operations: connection and events, token information, merged configuration, label,
// media id, random, warning text, APDU pass-through, reset, UI configuration, extended-APDU mode and blank
// device (function-list slots 0 to 32, 113, 115 and 124).
#pragma once

#include "common/runtime/qe_types.h"
#include "token/gm/gm_context.h"

struct BlkTokenInfoTag;
struct BlkUiConfigTag;

QE_API u32 gmConnect(u32 slot);
QE_API u32 gmDisconnect(BlkGMTokenMngInfoTag *ctx, u32 noCard);
QE_API u32 gmReInitListForMngInfo(BlkGMTokenMngInfoTag *ctx);
u32 gmUpdateLastAccessTime(BlkGMTokenMngInfoTag *ctx);
// Writes the slot's merged token configuration (DRV_PARAM_TOKEN_CFG) from the token information.
QE_API u32 GMTokenMergeCfg(BlkGMTokenMngInfoTag *ctx, const BlkGMTokenInfoTag *info, u32 unused1, u32 unused2);

QE_API u32 GMTokenConnect(u32 slot, u8 id[16], void *connectInfo);
QE_API u32 GMTokenDisconnect(u32 slot, u32 noCard);
QE_API u32 GMTokenUpdateState(u32 slot);
QE_API u32 GMTokenPeekEvent(u32 slot, u32 sleepOnly, u32 *events);
QE_API u32 GMTokenSetEvent(u32 slot, u32 bits);
QE_API u32 GMTokenHandleEvent(u32 slot, u32 events);
QE_API u32 GMTokenGetVidPid(u32 slot, u16 *vid, u16 *pid);
QE_API u32 GMTokenInit(u32 slot, const void *params);
QE_API u32 GMTokenGetInfo(u32 slot, BlkTokenInfoTag *info);
QE_API u32 GMTokenGenRand(u32 slot, u8 *out, u32 len);
QE_API u32 GMTokenChangeLabel(u32 slot, const u8 *label, u32 len);
QE_API u32 GMTokenSetWarningMsg(u32 slot, const char *text);
QE_API u32 GMTokenGetWarningMsg(u32 slot, char *out, u32 *len);
QE_API u32 GMTokenGetMediaId(u32 slot, u8 *out, u32 *len);
QE_API u32 GMTokenSendApdu(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 GMTokenReset(u32 slot, u8 *atr, u32 *len);
QE_API u32 GMTokenUiGetConfig(u32 slot, u32 app, u32 kind, BlkUiConfigTag *cfg);
QE_API u32 GMTokenSetExtApduMode(u32 slot, u32 mode);
QE_API u32 GMTokenBlankDev(u32 slot);
QE_API u32 GMTokenChangeMediaId(u32 slot, const u8 *id, u32 len);
