// The token as a whole: its information record (label, serial, PIN state, space, names, flags), the extended
// information, the label, and the UI configuration every confirming operation hands to the UI layer. The
// information file is served from the shared cache after its first read, so reading the label costs no card
// command.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"

using namespace qe::fat;

namespace {

constexpr u16 kInfoFile = 0xF001;
// Byte offsets in the information file. The label text takes bytes 4 to 35, so its length byte at
// 36 follows directly, and FatTokenChangeLabel relies on this to write both at once.
constexpr u32 kInfoLabel = 4, kInfoLabelLen = 36, kInfoContainers = 40, kInfoFlags = 44;
constexpr u32 kFlagPinToChange = 0x80000;

u32 Le32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// The flags live in the block shared between processes, so a change here affects what the others
// read from the cache. Both helpers need ctx->block to be non-null.
u32 CacheFlags(const BlkFatInfoTag *ctx) { return Le32(ctx->block + shm::kCacheFlags); }
void SetCacheFlags(BlkFatInfoTag *ctx, u32 flags) { std::memcpy(ctx->block + shm::kCacheFlags, &flags, 4); }

// The algorithm word of the product configuration as capability bits; the shipped 0x401 gives 0x40000.
u32 AlgorithmBits(u32 word, u32 *bits) {
  u32 high;
  // The upper 24 bits and the low byte are translated separately and then combined: 0x210 splits
  // into 0x200, giving 0x10000, and 0x10, giving 4, so the result is 0x10004. An unknown part
  // returns an error and leaves *bits untouched.
  switch (word & 0xFFFFFF00u) {
    case 0x00000100: high = 0x20000; break;
    case 0x00000200: high = 0x10000; break;
    case 0x00000400: high = 0x40000; break;
    case 0x80000100: high = 0x100; break;
    case 0x80000200: high = 0x200; break;
    case 0x80000400: high = 0x400; break;
    default: return FAT_ERR_NOT_SUPPORTED;
  }
  u32 low;
  switch (word & 0xFF) {
    case 1: low = 0; break;
    case 0x10: low = 4; break;
    case 2: low = 1; break;
    default: return 0x0A000003;
  }
  *bits = high | low;
  return 0;
}

// The serial is either the raw media id or the card serial as hexadecimal text, as the product
// configuration chooses. Both are cut to the room in the record, and serialLen holds the length
// actually copied.
void SerialText(const BlkFatInfoTag *ctx, const BlkFatProductCfgTag &product, BlkTokenInfoTag &info) {
  if (product.serialFromMediaId) {
    info.serialLen = std::min<u32>(ctx->mediaIdLen, sizeof info.serial);
    std::memcpy(info.serial, ctx->mediaId, info.serialLen);
    return;
  }
  // Two digits for each serial byte plus a terminator; the length passed below is capped to match
  // this size.
  char text[2 * sizeof ctx->serial + 1] = {};
  const u32 n = QeHex2AscNoZeroLeading(ctx->serial, std::min<u32>(ctx->serialLen, sizeof ctx->serial), text);
  info.serialLen = std::min<u32>(n, sizeof info.serial);
  std::memcpy(info.serial, text, info.serialLen);
}

// Text that fills the whole field is copied without a terminator, so readers must use the returned
// length.
u32 CopyText(const char *text, char *out, u32 room) {
  const u32 n = static_cast<u32>(strnlen(text, room));
  std::memcpy(out, text, n);
  return n;
}

}  // namespace

namespace qe::fat {

// Needs a context with a shared block. On a cache miss it selects and reads the file on the card,
// which changes the card's selected file.
u32 ReadInfoFile(BlkFatInfoTag *ctx, u8 out[56]) {
  if (CacheFlags(ctx) & shm::kCacheInfoFile) {
    std::memcpy(out, ctx->block + shm::kInfoFileCache, shm::kInfoFileCacheSize);
    return 0;
  }
  if (u32 rc = fatFileSelect(ctx, kInfoFile, nullptr, 3, nullptr); rc != 0) return rc;
  if (u32 rc = fatFileRead(ctx, 0, shm::kInfoFileCacheSize, out); rc != 0) return rc;
  std::memcpy(ctx->block + shm::kInfoFileCache, out, shm::kInfoFileCacheSize);
  // The bit is set only once the bytes are stored. A failed select or read returns earlier, so the
  // cache is never marked valid without contents.
  SetCacheFlags(ctx, CacheFlags(ctx) | shm::kCacheInfoFile);
  return 0;
}

// Writes part of the file at a byte offset. The cache is not refilled even on success, so the next
// ReadInfoFile goes back to the card.
u32 WriteInfoFile(BlkFatInfoTag *ctx, u32 offset, const u8 *data, u32 len) {
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatTableFile); rc != 0) return rc;
  if (u32 rc = fatFileSelect(ctx, kInfoFile, nullptr, 3, nullptr); rc != 0) return rc;
  // The cache is dropped before the write: a write that fails half way leaves no stale copy behind.
  SetCacheFlags(ctx, CacheFlags(ctx) & ~shm::kCacheInfoFile);
  return fatFileWrite(ctx, offset, len, data);
}

}  // namespace qe::fat

QE_API u32 FatTokenGetInfo(u32 slot, BlkTokenInfoTag *out) {
  if (out == nullptr) return FAT_ERR_PARAM;
  // The caller must set out->size beforehand. Any value other than the V2 size is treated as V0,
  // and this limits how many bytes are written to the caller's record at the end.
  const u32 size = out->size == kTokenInfoSizeV2 ? kTokenInfoSizeV2 : kTokenInfoSizeV0;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  BlkFatProductCfgTag product;
  if (u32 rc = GetProductConfig(&product); rc != 0) return rc;
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
  BlkTokenInfoTag info{};
  if (u32 rc = AlgorithmBits(product.algorithmWord, &info.algorithms); rc != 0) return rc;
  SerialText(ctx, product, info);
  const u8 *cap = ctx->ability.capability;
  // The middle and high bytes are swapped relative to the array order: capability bytes 0x12,
  // 0x34, 0x56 give 0x345612.
  info.cardVersion = cap[0] | cap[2] << 8 | cap[1] << 16;
  u32 pathLen = sizeof info.devicePath;
  // The result is not checked, so a missing path does not fail the whole query.
  DrvGet(slot, DRV_PARAM_PATH, info.devicePath, &pathLen);

  // A token without table, or whose information cannot be read, has no label to report: that is an error,
  // never an untouched record reported as success.
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u8 file[shm::kInfoFileCacheSize];
  if (u32 rc = ReadInfoFile(ctx, file); rc != 0) return rc;
  // The length byte comes from the card, so it is capped before it controls a copy into the fixed
  // label field.
  info.labelLen = std::min<u32>(file[kInfoLabelLen], sizeof info.label);
  std::memcpy(info.label, file + kInfoLabel, info.labelLen);
  info.infoByte52 = file[52];
  info.infoByte53 = file[53];
  u32 maximum = 0, remaining = 0, state = 0;
  // Reference 1 is the user PIN. The values may come from the shared cache, and bit 0 of the state
  // decides the PIN change flag below.
  if (u32 rc = ReadPinInfo(ctx, 1, &maximum, &remaining, &state); rc != 0) return rc;
  info.userPinMaximum = maximum;
  info.userPinRemaining = remaining;
  info.b3Word2 = ctx->ability.b3Word2;
  if (u32 rc = fatGetFreeSpaceInfo(ctx, &info.region1Free, &info.region2Free); rc != 0) return rc;
  const BlkFatLayoutTag &l = ctx->layout;
  info.region1Total = l.b1 * l.e + l.units * l.unitSize;
  info.region2Total = l.b2 * l.e;
  info.freeTotal = info.region1Free + info.region2Free;
  info.containerCount = file[kInfoContainers];
  u16 vid = 0, pid = 0;
  if (u32 rc = CosGetVidPid(slot, &vid, &pid); rc != 0) return rc;
  u32 flags = Le32(file + kInfoFlags) | 0x400;
  // The PIN state overrides what the file says. Bit 0 clear means the PIN is still the default
  // one, as FatTokenGetPinInfo reports it, so the change flag is set; bit 0 set removes it.
  flags = (state & 1) ? flags & ~kFlagPinToChange : flags | kFlagPinToChange;
  if (Le32(ctx->block + shm::kFlags) & shm::kFlagClass4) flags |= 0x10000000;
  if (vid == 0x3C71 && pid == 0xD022) flags |= 0x100;
  info.flags = flags;
  info.one = 1;
  info.manufacturerLen = CopyText(product.manufacturer, info.manufacturer, sizeof info.manufacturer);
  info.caNameLen = CopyText(product.caName, info.caName, sizeof info.caName);
  info.cosVersion = info.cosVersionAgain = ctx->version;
  info.constant540 = 0x00073605;
  info.constant544 = 0x0F;
  info.constant548 = 38;
  info.constant556 = 0x797;
  info.constant560 = 0x80000000;
  info.vid = vid;
  info.pid = pid;
  info.form = cfg->byte2 == 5 ? 4 : 1;
  info.confirmKind = cfg->confirmMode == 0 ? 3 : 2;
  // A layout with zero slots is reported as 0xFFFFFFFF, not as 0.
  info.certSlots = l.certSlots != 0 ? l.certSlots : 0xFFFFFFFF;
  info.constant580 = 0xFFFFFFFF;
  info.tokenType = 1;
  info.size = size;
  info.version = size == kTokenInfoSizeV2 ? 2 : 0;
  // The only write to the caller's record, so every earlier error leaves it unchanged. A V0 caller
  // receives just the leading part of the structure.
  std::memcpy(out, &info, size);
  return 0;
}

QE_API u32 FatTokenGetInfoEx(u32 slot, u8 out[32]) {
  if (out == nullptr) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
  u32 timeout = 0;
  // Mode 1 means the card cannot confirm, so no hook is needed and the timeout stays 0. Any other
  // mode requires the hook and fails without it.
  if (cfg->confirmMode != 1) {
    if (gc_blkCustFunFat.ConfirmUiParam == nullptr) return QE_ERR_INVALID_DATA;
    u32 enabled = 0;
    if (u32 rc = gc_blkCustFunFat.ConfirmUiParam(slot, 1, &timeout, &enabled); rc != 0) return rc;
  }
  u16 vid = 0, pid = 0;
  if (u32 rc = CosGetVidPid(slot, &vid, &pid); rc != 0) return rc;
  u32 hash = 0;
  static const u32 kHashIds[] = {0x80000002, 0x80000003, 0x80000004, 0x80000005};
  // The first zero entry among 1 to 4 of the second list picks the id, and entry 0 is not
  // consulted. With record flags 0x0006, entries 1 and 2 are set and entry 3 is clear, giving
  // 0x80000004. If all four are set, hash stays 0.
  for (u32 i = 0; i < 4; ++i)
    if (cfg->hashList2[i + 1] == 0) {
      hash = kHashIds[i];
      break;
    }
  // Packed by byte offset because some four-byte values start at unaligned positions such as 5.
  // Bytes 0 to 3 stay zero.
  u8 record[32] = {};
  record[4] = cfg->confirmMode == 1 ? 1 : static_cast<u8>(cfg->confirmMode);
  std::memcpy(record + 5, &ctx->keyUsage, 4);
  record[9] = static_cast<u8>(ctx->cfgByte5);
  std::memcpy(record + 10, &ctx->version, 2);
  std::memcpy(record + 12, &vid, 2);
  std::memcpy(record + 14, &pid, 2);
  std::memcpy(record + 16, &hash, 4);
  const u32 sm3 = 0x80000006;
  std::memcpy(record + 20, &sm3, 4);
  std::memcpy(record + 24, &timeout, 4);
  std::memcpy(record + 28, &ctx->ability.flagBit6, 4);
  std::memcpy(out, record, sizeof record);
  return 0;
}

QE_API u32 FatTokenChangeLabel(u32 slot, const u8 *label, u32 len) {
  // A null label is allowed only with length 0, which clears the label.
  if (len > 32 || (label == nullptr && len != 0)) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  // Always written in full, so zeros overwrite the rest of a longer old label. The length in
  // field[32] lands at file offset 4 + 32 = 36.
  u8 field[33] = {};
  if (len != 0) std::memcpy(field, label, len);
  field[32] = static_cast<u8>(len);
  if (u32 rc = WriteInfoFile(ctx, kInfoLabel, field, sizeof field); rc != 0) return rc;
  // Raised only after the write succeeded, so other processes are not told of a change that
  // failed.
  fatSetEvent(ctx, kEventContent);
  return 0;
}

QE_API u32 FatTokenUiGetConfig(u32 slot, u32 app, u32 operation, BlkUiConfigTag *cfg) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (cfg == nullptr) return FAT_ERR_PARAM;
  BlkFatProductCfgTag product;
  if (u32 rc = GetProductConfig(&product); rc != 0) return rc;
  u32 setting = 1;
  const bool known = CosGetSoftwareSetting(slot, &setting) == 0;
  BlkUiConfigTag ui{};
  ui.slot = slot;
  ui.uiMode = product.uiMode;
  // Confirmation is switched off only when the setting was read successfully and is 0. A failed
  // read leaves it on.
  ui.confirmFlag = !known || setting != 0 ? 1 : 0;
  ui.userPinMin = product.userPinMin, ui.userPinMax = product.userPinMax;
  ui.adminPinMin = product.adminPinMin, ui.adminPinMax = product.adminPinMax;
  ui.labelMin = product.labelMin, ui.labelMax = product.labelMax;
  // The device text is optional: with no hook, a failing hook or a length beyond the buffer, the
  // configuration is still returned, with an empty text.
  if (PFN_FatSetUiDevInfo hook = gc_blkCustFunFat.SetUiDevInfo; hook != nullptr) {
    u16 len = sizeof ui.deviceText;
    u8 text[sizeof ui.deviceText];
    if (hook(slot, app, operation, text, &len) == 0 && len <= sizeof text) {
      std::memcpy(ui.deviceText, text, len);
      ui.deviceTextLen = len;
    }
  }
  std::memcpy(cfg, &ui, sizeof ui);
  return 0;
}

// The name is the token's label. It is taken from a full information query, so any failure there,
// such as an unreadable PIN state, fails this call too.
QE_API u32 PlatformGetTokenName(u32 slot, char *name, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV0;
  if (u32 rc = FatTokenGetInfo(slot, &info); rc != 0) return rc;
  return QeGetReturnString(info.label, info.labelLen, name, len);
}
