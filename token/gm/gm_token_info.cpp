// GM token information for the slot layer (served from the shared block), the merged token configuration,
// and the small token-level operations: label, media id, random, warning text, APDU pass-through, reset,
// UI configuration, extended-APDU mode, blank device and media-id change.
#include "token/gm/gm_token_info.h"

#include <algorithm>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/product_config.h"
#include "token/common/token_records.h"
#include "token/driver/drv_api.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"

using namespace qe::gm;

namespace {

// This much is taken off the card's reported maxCommandData in GMTokenGetInfo: a card reporting
// 2048 yields 2048 - 105 = 1943, one reporting 100 yields 0.
constexpr u32 kCommandOverhead = 105;

// Reads the two bytes high byte first, whatever the host's byte order: 01 02 gives 258.
u32 Be16Number(const u8 b[2]) { return static_cast<u32>(b[0]) << 8 | b[1]; }

// Flags and the default application's user-PIN counters of the token information.
u32 DefaultAppState(BlkGMTokenMngInfoTag *ctx, const BlkPlatParamTag &cfg, BlkTokenInfoTag &info) {
  // 0x400 is set here when the product has no default application, and again below when that
  // application is open. It stays clear only when one is configured but not open. Worked values:
  // no default application gives 0x405; an open one whose PIN is still the default, on a class 5
  // device, gives 0x8050D.
  info.flags = cfg.gmDefaultAppFlag == 1 ? 0 : 0x400;
  const BlkAppNodeTag &node = ctx->apps[0];
  // The default application is looked up in entry 0 only. If it is unnamed or not open, the PIN
  // counters keep the zeros the caller initialised them with, and that is not an error.
  if (cfg.gmDefaultAppFlag == 1 && node.name[0] != 0 && node.openCount != 0) {
    info.one = 1;
    info.flags |= 0x408;
    BlkAppIdInfoTag *record = nullptr;
    if (u32 rc = gmGetAppInfo(ctx, 0, &record); rc != 0) return rc;
    u32 remaining = 0, maximum = 0, isDefault = 0;
    if (u32 rc = gmGetPinInfoWithCache(ctx->slot, record, 1, &remaining, &maximum, &isDefault); rc != 0) return rc;
    info.userPinMaximum = maximum;
    info.userPinRemaining = remaining;
    if (isDefault == 1) info.flags |= 0x80000;
  }
  // Relies on the caller having refreshed the token information, as GMTokenGetInfo does before it
  // comes here.
  if (TokenInfo(ctx)->deviceClass == 5) info.flags |= 0x100;
  info.flags |= 0x5;
  return 0;
}

}  // namespace

// Both pointers and the product configuration are checked before the first write, so a failure
// there leaves the slot's present setting alone.
QE_API u32 GMTokenMergeCfg(BlkGMTokenMngInfoTag *ctx, const BlkGMTokenInfoTag *info, u32, u32) {
  if (ctx == nullptr || info == nullptr) return QE_ERR_INVALID_PARAM;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  // The empty write goes first and its result is dropped; only the second write below decides what
  // the caller gets back.
  DrvSet(ctx->slot, DRV_PARAM_TOKEN_CFG, nullptr, 0);
  BlkTokenCfgTag merged{};
  merged.confirmMode = 1;
  merged.capability0 = 0;
  // Byte 2 is read when a PIN is verified, byte 3 when one is changed: 5 means the PIN is entered on the token.
  if (info->pinEntryKind == 1) merged.byte1 = 1, merged.byte2 = 2, merged.byte3 = 4;
  // Kinds other than 1 and 4 leave the three bytes at the zeros of the initialisation.
  if (info->pinEntryKind == 4) merged.byte1 = merged.byte2 = merged.byte3 = 5;
  return DrvSet(ctx->slot, DRV_PARAM_TOKEN_CFG, &merged, sizeof merged);
}

// Everything is collected in a local record and copied out in the last step, so an error on the
// way leaves the caller's record untouched. The size word must be set by the caller, since it is
// read before anything else is done with the record.
QE_API u32 GMTokenGetInfo(u32 slot, BlkTokenInfoTag *out) {
  if (out == nullptr) return GM_ERR_PARAM;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  // The caller's size word says which form it has room for: 588 bytes get the version 2 form, anything else
  // the 392-byte version 0 form, never more than the caller provided.
  const u32 size = out->size == kTokenInfoSizeV2 ? kTokenInfoSizeV2 : kTokenInfoSizeV0;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  // This is a reference and not a copy, so the refresh above has to come first for the fields read
  // below.
  const BlkGMTokenInfoTag &t = *TokenInfo(ctx);
  BlkTokenInfoTag info{};
  info.size = size;
  info.version = size == kTokenInfoSizeV2 ? 2 : 0;
  // The stored length is cut to the room of the destination field, here and for the serial,
  // manufacturer and issuer, so a large length from the token cannot run past the field.
  info.labelLen = std::min<u32>(t.labelLen, sizeof info.label);
  std::memcpy(info.label, t.label, info.labelLen);
  info.serialLen = std::min<u32>(t.mediaIdLen, sizeof info.serial);
  std::memcpy(info.serial, t.mediaId, info.serialLen);
  info.infoByte53 = cfg->userPinMin;
  info.infoByte52 = cfg->userPinMax;
  // The token reports one total and one free figure; both regions and the overall fields repeat
  // them, so the region values must not be added up.
  info.b3Word2 = t.totalSpace;
  info.freeTotal = t.freeSpace;
  info.region1Total = t.totalSpace;
  info.region2Total = t.totalSpace;
  info.region1Free = t.freeSpace;
  info.region2Free = t.freeSpace;
  info.containerCount = t.ext1;
  u32 pathLen = sizeof info.devicePath;
  if (u32 rc = DrvGet(slot, DRV_PARAM_PATH, info.devicePath, &pathLen); rc != 0) return rc;
  if (u32 rc = DefaultAppState(ctx, *cfg, info); rc != 0) return rc;
  info.manufacturerLen = std::min<u32>(t.manufacturerLen, sizeof info.manufacturer);
  std::memcpy(info.manufacturer, t.manufacturer, info.manufacturerLen);
  info.caNameLen = std::min<u32>(t.issuerLen, sizeof info.caName);
  std::memcpy(info.caName, t.issuer, info.caNameLen);
  info.cosVersion = Be16Number(t.hwVersion);
  info.cosVersionAgain = Be16Number(t.firmwareVersion);
  // Sixteen bytes move as one block, starting at symmFlags, so source and destination must keep
  // the same layout over that span.
  std::memcpy(&info.constant540, &t.symmFlags, 16);
  // A card that reports a command room below the overhead leaves none, rather than a wrapped-around one.
  info.constant556 = t.maxCommandData > kCommandOverhead ? t.maxCommandData - kCommandOverhead : 0;
  info.constant560 = t.maxCommandData;
  if (u32 rc = GMCosGetVidPid(slot, &info.vid, &info.pid); rc != 0) return rc;
  info.form = t.pinEntryKind;
  info.confirmKind = t.deviceClass;
  info.certSlots = t.ext2;
  info.constant580 = t.lastWord;
  info.tokenType = BlockWord(ctx, shm::kTokenType);
  // Copies only the chosen size: the version 0 form is the first 392 bytes of the same record, and
  // fields beyond them are dropped.
  std::memcpy(out, &info, size);
  return 0;
}

// The context is fetched only to reject a bad slot; the bytes come from the GetRand hook, and a
// library without that hook answers QE_ERR_INVALID_DATA.
QE_API u32 GMTokenGenRand(u32 slot, u8 *out, u32 len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  if (Hooks().GetRand == nullptr) return QE_ERR_INVALID_DATA;
  return Hooks().GetRand(slot, 1, out, len);
}

QE_API u32 GMTokenChangeLabel(u32 slot, const u8 *label, u32 len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // A label has at most 32 bytes, which leaves a zero at the end of the 33-byte buffer. A null
  // pointer is accepted only with length 0, which sets an empty label.
  if (len >= 33 || (label == nullptr && len != 0)) return GM_ERR_PARAM;
  u8 buffer[33] = {};
  if (len != 0) std::memcpy(buffer, label, len);
  if (u32 rc = GMCosSetLabel(slot, buffer, len); rc != 0) return rc;
  // Done only once the card has taken the label; without it the stored information would go on
  // showing the old one.
  InvalidateTokenInfo(ctx);
  return 0;
}

// The warning text is a property of the slot, the same for every family.
QE_API u32 GMTokenSetWarningMsg(u32 slot, const char *text) { return FatTokenSetWarningMsg(slot, text); }
QE_API u32 GMTokenGetWarningMsg(u32 slot, char *out, u32 *len) { return FatTokenGetWarningMsg(slot, out, len); }

QE_API u32 GMTokenGetMediaId(u32 slot, u8 *out, u32 *len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  const BlkGMTokenInfoTag *t = TokenInfo(ctx);
  // The length is capped at one byte less than the array, unlike the serial in GMTokenGetInfo,
  // which is capped by its destination field.
  return QeGetReturnData(t->mediaId, std::min<u32>(t->mediaIdLen, sizeof t->mediaId - 1), out, len);
}

QE_API u32 GMTokenSendApdu(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  // Any nonzero value of secure selects the second transmit function; both get identical
  // arguments, and the card's answer goes straight to the caller's buffer.
  return secure == 0 ? GMCosTransmit(slot, 65535, 65535, apdu, len, resp, respLen)
                     : GMCosTransmitSm(slot, 65535, 65535, apdu, len, resp, respLen);
}

QE_API u32 GMTokenReset(u32 slot, u8 *atr, u32 *len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  return GMCosReset(slot, atr, len);
}

QE_API u32 GMTokenUiGetConfig(u32 slot, u32 app, u32 kind, BlkUiConfigTag *cfgOut) {
  // kGMPseudoApp itself is still a valid index; only larger ones are refused.
  if (app > kGMPseudoApp) return GM_ERR_BAD_INDEX;
  if (cfgOut == nullptr) return GM_ERR_PARAM;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  BlkUiConfigTag ui{};
  ui.slot = slot;
  ui.uiMode = cfg->uiMode;
  ui.confirmFlag = 0;
  ui.userPinMin = cfg->userPinMin, ui.userPinMax = cfg->userPinMax;
  ui.adminPinMin = cfg->adminPinMin, ui.adminPinMax = cfg->adminPinMax;
  ui.labelMin = cfg->labelMin, ui.labelMax = cfg->labelMax;
  u32 textLen = sizeof ui.deviceText;
  // The device text is optional: a missing hook, a failing hook or a length beyond the field gives
  // length 0 and the call still succeeds. The field may hold leftovers then, so readers must go by
  // deviceTextLen.
  if (Hooks().UiGetConfig == nullptr || Hooks().UiGetConfig(slot, app, kind, ui.deviceText, &textLen) != 0 ||
      textLen > sizeof ui.deviceText)
    textLen = 0;
  ui.deviceTextLen = static_cast<u16>(textLen);
  std::memcpy(cfgOut, &ui, sizeof ui);
  return 0;
}

QE_API u32 GMTokenSetExtApduMode(u32 slot, u32 mode) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  // The mode is stored as given, without a range check and without talking to the card.
  ctx->extApduMode = mode;
  return 0;
}

QE_API u32 GMTokenBlankDev(u32 slot) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // The order matters: the stored information is invalidated and event 0x10 raised only after the
  // card command succeeded. An error from gmSetEvent is returned too, so a failure code does not
  // prove that the device was left as it was.
  if (u32 rc = GMCos_Ex_BlankDev(slot); rc != 0) return rc;
  InvalidateTokenInfo(ctx);
  return gmSetEvent(ctx, 0x10);
}

QE_API u32 GMTokenChangeMediaId(u32 slot, const u8 *id, u32 len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  if (u32 rc = GMCos_Ex_ChangeMediaId(slot, id, len); rc != 0) return rc;
  BlkGMTokenInfoTag *t = TokenInfo(ctx);
  // The old id is wiped from the shared information as well as invalidated, so code that reads it
  // without a refresh finds an empty id and not the previous one. If the card refuses the change,
  // the stored id stays.
  std::memset(t->mediaId, 0, sizeof t->mediaId);
  t->mediaIdLen = 0;
  InvalidateTokenInfo(ctx);
  return 0;
}
