/*
 * Ties a slot to its Fat token through a context held by the driver layer and a shared block named
 * after the token's serial number. A connect builds the context, reads version, abilities, serial
 * number and configuration, then either joins a recent, sound block or fills one from the card.
 * Later calls fetch the context by slot and work on the block, so the connect has to come first. A
 * reload from the card, or a format done by another process, replaces the layout in the context
 * only after the header's values have been checked again. Event counters and access stamp live in
 * the block, where the processes share them.
 */
#include "token/fat/fat_connect.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/shared_memory.h"
#include "token/common/token_shared_block.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token_cfg.h"

using namespace qe::fat;

namespace {

constexpr u16 kFormatMark = 0x55AA;
constexpr u32 kUnformattedBase = 23928;
// The card sizes the block of an unformatted token; a block of more than this is not mapped on its word.
constexpr u32 kUnformattedCap = 1u << 20;

// Going through memcpy lets a field lie at an offset that is not a multiple of four.
u32 Get32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(u8 *p, u32 v) { std::memcpy(p, &v, 4); }

// Gives an empty name when the serial number cannot be turned into one; callers pass that on to
// the open call without a test of their own.
std::string BlockName(const u8 *serial, u32 len) {
  char name[1024];
  if (tokenFormatShmName(1, serial, len, name, sizeof name) != 0) return {};
  return name;
}

// The pointer leads to the driver layer's own storage, so it must be fetched again after the
// parameter is set anew. A stored value shorter than the structure is refused before a field of it
// is touched.
u32 Context(u32 slot, BlkFatInfoTag **ctx) {
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_FAT_CONTEXT, &p, &len); rc != 0) return rc;
  if (p == nullptr || len < sizeof(BlkFatInfoTag)) return QE_ERR_INVALID_DATA;
  *ctx = static_cast<BlkFatInfoTag *>(p);
  return 0;
}

// May be called twice, since the handle is cleared after closing. The layout stays in the context,
// but with hasTable at 0 it no longer counts.
void CloseBlock(BlkFatInfoTag *ctx) {
  if (ctx->shm != nullptr) QeShareMemClose(ctx->shm);
  ctx->shm = nullptr;
  ctx->block = nullptr;
  ctx->blockSize = 0;
  ctx->hasTable = 0;
}

// The same block joined again at the size its file has now; the old mapping goes once the new one stands.
u32 Remap(BlkFatInfoTag *ctx) {
  // Size 0 opens the existing block as it is. When that fails the context keeps its old mapping.
  // Layout and hasTable are not touched here; FatUpdateInfoAfterFormat sets them afterwards from
  // the new mapping.
  BlkShmTag *h = nullptr;
  if (u32 rc = QeShareMemOpen(BlockName(ctx->serial, ctx->serialLen).c_str(), 0, &h); rc != 0) return rc;
  void *addr = nullptr;
  u32 size = 0;
  QeShareMemGetData(h, &addr);
  QeShareMemGetSize(h, &size);
  QeShareMemClose(ctx->shm);
  ctx->shm = h, ctx->block = static_cast<u8 *>(addr), ctx->blockSize = size;
  return 0;
}

// The block's own account of itself, checked against this process's mapping and the header copy it holds:
// offsets must be the ones the header gives and everything must lie inside the block.
bool BlockValid(const u8 *block, u32 mapped, BlkFatLayoutTag *layout) {
  // This has to come first: the reads below rely on control block and header copy being mapped.
  if (mapped < shm::kAreasStart) return false;
  const u32 total = Get32(block + shm::kTotalSize);
  if (total > mapped || Get32(block + shm::kTokenType) != 1) return false;
  // A block without a table is sound too, and then the caller's layout is left as it was. That is
  // why AttachBlock passes in a zeroed one.
  if ((Get32(block + shm::kFlags) & shm::kFlagTable) == 0) return true;
  BlkFatLayoutTag l;
  // The layout is worked out from the header copy and not from the stored offsets, so a damaged
  // offset shows up as a difference in the comparison below. Both lists must keep the same order.
  if (LayoutFromHeader(block + shm::kHeaderCopy, &l) != 0 || l.total > total) return false;
  const u32 stored[] = {Get32(block + shm::kOffHeader),  Get32(block + shm::kOffBitmap1), Get32(block + shm::kOffBitmap2),
                        Get32(block + shm::kOffChain),   Get32(block + shm::kOffRegion1), Get32(block + shm::kOffRegion2),
                        Get32(block + shm::kOffCert),    Get32(block + shm::kOffEnd),     Get32(block + shm::kBlocks1),
                        Get32(block + shm::kBlocks2)};
  const u32 expected[] = {shm::kHeaderCopy, l.bitmap1, l.bitmap2, l.chain, l.region1, l.region2, l.cert, l.end, l.b1, l.b2};
  if (std::memcmp(stored, expected, sizeof stored) != 0) return false;
  if (layout != nullptr) *layout = l;
  return true;
}

bool Recent(const u8 *block) {
  u64 last;
  std::memcpy(&last, block + shm::kLastAccess, 8);
  return tokenCheckLastAccessTime(last) != 0;
}

// The control block must have the header directly behind it, as Loaded arranges, because a
// formatted token's size comes from that header. An unformatted one gets the card's word rounded
// up to 16384 plus the base: 20000 becomes 32768 + 23928 = 56696, and a word above the cap ends at
// 1048576 + 23928 = 1072504.
u32 BlockSizeFor(const BlkCosAbilityTag &ability, const u8 *control) {
  if (Get32(control + shm::kFlags) & shm::kFlagTable) {
    BlkFatLayoutTag l;
    LayoutFromHeader(control + shm::kControlSize, &l);  // checked by the header load
    return l.total;
  }
  u64 word = ability.b3Word2 > kUnformattedCap ? kUnformattedCap : ability.b3Word2;
  return static_cast<u32>((word + 16383) / 16384 * 16384 + kUnformattedBase);
}

// Header and control block side by side: the control block's 1304 bytes, then the 225 header bytes.
struct Loaded {
  u8 bytes[shm::kControlSize + shm::kHeaderSize];
  u8 *control() { return bytes; }
  u8 *header() { return bytes + shm::kControlSize; }
};

// Expects the table file to be the selected one, with the header already checked by
// fatReadFatHeaderInfo. The size given becomes the block's size word, which BlockValid later
// compares with each process's mapping.
u32 LoadTable(BlkFatInfoTag *ctx, Loaded &loaded, u32 size) {
  u8 *control = loaded.control();
  Put32(control + shm::kTotalSize, size);
  if (ctx->ability.cardClass == 4) Put32(control + shm::kFlags, Get32(control + shm::kFlags) | shm::kFlagClass4);
  std::vector<u8> areas;
  const bool table = Get32(control + shm::kFlags) & shm::kFlagTable;
  if (table) {
    BlkFatLayoutTag l;
    LayoutFromHeader(loaded.header(), &l);
    // The areas follow the 225 header bytes in the file without a gap: 256 bytes, two for each of
    // n entries, then t bytes. With n = 1000 and t = 2048 that is 4304 bytes in one read.
    areas.resize(256 + 2 * l.n + l.t);
    // A table whose areas cannot be read is never shown as empty: the connect fails instead.
    if (u32 rc = CosReadFile(ctx->slot, shm::kHeaderSize, static_cast<u32>(areas.size()), areas.data()); rc != 0)
      return rc;
    ctx->layout = l;
  }
  // The block is cleared only after the card has delivered everything, so a failed read leaves its
  // old content standing.
  std::memset(ctx->block, 0, ctx->blockSize);
  std::memcpy(ctx->block, control, shm::kControlSize);
  std::memcpy(ctx->block + shm::kHeaderCopy, loaded.header(), shm::kHeaderSize);
  if (!areas.empty()) std::memcpy(ctx->block + shm::kRecordArea, areas.data(), areas.size());
  ctx->hasTable = table ? 1 : 0;
  return 0;
}

// Needs slot, ability and serial number in the context, and a context that holds no open block,
// because the handle is overwritten without being closed.
u32 AttachBlock(BlkFatInfoTag *ctx) {
  const std::string name = BlockName(ctx->serial, ctx->serialLen);
  BlkShmTag *h = nullptr;
  bool created = false;
  Loaded loaded{};
  // Size 0 joins a block only if it exists; a missing one is created further down, and other
  // errors go back to the caller.
  u32 rc = QeShareMemOpen(name.c_str(), 0, &h);
  if (rc == 0) {
    void *addr = nullptr;
    u32 size = 0;
    QeShareMemGetData(h, &addr);
    QeShareMemGetSize(h, &size);
    ctx->shm = h, ctx->block = static_cast<u8 *>(addr), ctx->blockSize = size;
    BlkFatLayoutTag layout{};
    // Reuse skips the card's table altogether, so three things must hold: the block is consistent,
    // it was filled for this same slot, and its last access is recent enough. If one fails, header
    // and areas are read again.
    if (BlockValid(ctx->block, size, &layout) && Get32(ctx->block + shm::kSlot) == ctx->slot && Recent(ctx->block)) {
      ctx->hasTable = (Get32(ctx->block + shm::kFlags) & shm::kFlagTable) ? 1 : 0;
      ctx->layout = layout;
      return 0;
    }
    // Reload, keeping the stamps and counters of a block that is sound.
    if (u32 r = fatReadFatHeaderInfo(ctx->slot, loaded.header(), loaded.control()); r != 0) return CloseBlock(ctx), r;
    if (BlockValid(ctx->block, size, nullptr))
      std::memcpy(loaded.control() + shm::kLastAccess, ctx->block + shm::kLastAccess, 48);
    // A block made while the token was blank can be too small once it carries a table.
    const u32 needed = BlockSizeFor(ctx->ability, loaded.control());
    if (needed > size) {
      // Grow the block (its file) rather than refusing until every process has let go of it.
      CloseBlock(ctx);
      if (u32 r = QeShareMemOpen(name.c_str(), needed, &h); r != 0) return r;
      QeShareMemGetData(h, &addr);
      QeShareMemGetSize(h, &size);
      ctx->shm = h, ctx->block = static_cast<u8 *>(addr), ctx->blockSize = size;
    }
    rc = LoadTable(ctx, loaded, needed > size ? needed : size);
  } else if (rc == QE_ERR_IPC_MISSING) {
    if (u32 r = fatReadFatHeaderInfo(ctx->slot, loaded.header(), loaded.control()); r != 0) return r;
    const u32 needed = BlockSizeFor(ctx->ability, loaded.control());
    if (u32 r = QeShareMemOpen(name.c_str(), needed, &h); r != 0) return r;
    void *addr = nullptr;
    u32 size = 0;
    QeShareMemGetData(h, &addr);
    QeShareMemGetSize(h, &size);
    // A block smaller than asked for cannot hold the areas, so the handle is closed here, before
    // the context takes it over.
    if (size < needed) return QeShareMemClose(h), QE_ERR_NOT_SUPPORTED;
    ctx->shm = h, ctx->block = static_cast<u8 *>(addr), ctx->blockSize = size;
    created = true;
    rc = LoadTable(ctx, loaded, size);
  }
  // A load that failed must not leave a mapping behind in the context, where later calls would
  // take it for a usable block.
  if (rc != 0 && (created || ctx->block != nullptr)) CloseBlock(ctx);
  return rc;
}

}  // namespace

QE_API u32 fatUpdateFatInfo(u32 slot, BlkFatInfoTag *ctx, const u8 *header, const u8 *control) {
  if (ctx == nullptr || header == nullptr || control == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  // Copying both parts puts the header behind the control block for BlockSizeFor, and it also lets
  // the caller pass pointers into the block that LoadTable is about to clear.
  Loaded loaded;
  std::memcpy(loaded.control(), control, shm::kControlSize);
  std::memcpy(loaded.header(), header, shm::kHeaderSize);
  u32 size = Get32(control + shm::kTotalSize);
  // A size word of 0, or one beyond this process's mapping, is replaced by the mapped size, so the
  // load stays inside the mapping.
  if (size == 0 || size > ctx->blockSize) size = ctx->blockSize;
  // The size is tested before context or block change. A token needing 56696 bytes is refused by a
  // block of 40312.
  if (BlockSizeFor(ctx->ability, loaded.control()) > size) return QE_ERR_NOT_SUPPORTED;
  ctx->slot = slot;
  return LoadTable(ctx, loaded, size);
}

u32 fatReloadTable(BlkFatInfoTag *ctx, u32 keepPinCache) {
  if (ctx == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  u8 header[shm::kHeaderSize], control[shm::kControlSize];
  if (u32 rc = fatReadFatHeaderInfo(ctx->slot, header, control); rc != 0) return rc;
  // The size word, the stamps and the event counters survive the reload, and on request the shared PIN cache.
  std::memcpy(control + shm::kTotalSize, ctx->block + shm::kTotalSize, 4);
  std::memcpy(control + shm::kLastAccess, ctx->block + shm::kLastAccess, shm::kPinMaximum - shm::kLastAccess);
  if (keepPinCache) std::memcpy(control + shm::kPinCache, ctx->block + shm::kPinCache, shm::kPinCacheSize);
  u32 rc = fatUpdateFatInfo(ctx->slot, ctx, header, control);
  // After a failed load hasTable becomes 0, so fatGetInfoWithInit turns callers away instead of
  // letting them work on an outdated table.
  ctx->hasTable = rc == 0 && (Get32(ctx->block + shm::kFlags) & shm::kFlagTable) ? 1 : 0;
  return rc;
}

QE_API u32 fatReadFatHeaderInfo(u32 slot, u8 *header, u8 *control) {
  if (header == nullptr || control == nullptr) return QE_ERR_INVALID_PARAM;
  // Both buffers start at zero, so a blank token comes back as success with no flags and no
  // offsets, only token type and slot.
  std::memset(header, 0, shm::kHeaderSize);
  std::memset(control, 0, shm::kControlSize);
  Put32(control + shm::kTokenType, 1);
  Put32(control + shm::kSlot, slot);
  if (u32 rc = CosSelectFile(slot, kFatTableFile); rc != 0) return rc;
  if (u32 rc = CosReadFile(slot, 0, shm::kHeaderSize, header); rc != 0) return rc;
  const u16 selected = kFatTableFile;
  std::memcpy(control + shm::kSelectedFid, &selected, 2);
  // The mark is stored low byte first: AA at 0x97 and 55 at 0x98 give 0x55AA.
  if ((header[0x97] | header[0x98] << 8) != kFormatMark) return 0;
  BlkFatLayoutTag l;
  // A marked header whose values do not fit is refused, neither indexed past nor taken for a blank token.
  if (u32 rc = LayoutFromHeader(header, &l); rc != 0) return rc;
  Put32(control + shm::kFlags, shm::kFlagTable);
  // These are the ten values BlockValid recomputes and compares, so order and content must match
  // its list.
  const u32 offsets[] = {shm::kHeaderCopy, l.bitmap1, l.bitmap2, l.chain, l.region1, l.region2, l.cert, l.end, l.b1, l.b2};
  for (u32 i = 0; i < 10; ++i) Put32(control + shm::kOffHeader + 4 * i, offsets[i]);
  return 0;
}

QE_API u32 fatConnect(u32 slot) {
  BlkFatInfoTag *ctx = nullptr;
  // The previous handle stays open until the new one is attached, so the block (and its counters) lives on.
  BlkShmTag *previous = Context(slot, &ctx) == 0 ? ctx->shm : nullptr;
  struct ClosePrevious {
    BlkShmTag *h;
    ~ClosePrevious() {
      if (h != nullptr) QeShareMemClose(h);
    }
  } closePrevious{previous};
  // Length 0 drops the old context, and the next call creates one of the full size. The old
  // pointer is dead from here on, which is why the handle was taken out before.
  DrvSet(slot, DRV_PARAM_FAT_CONTEXT, nullptr, 0);
  if (u32 rc = DrvSet(slot, DRV_PARAM_FAT_CONTEXT, nullptr, kFatContextSize); rc != 0) return rc;
  if (u32 rc = Context(slot, &ctx); rc != 0) return rc;
  if (u32 rc = CosGetVersion(slot, 0x0201, &ctx->version); rc != 0) return rc;
  if (u32 rc = CosGetAbility(slot, &ctx->ability); rc != 0) return rc;
  if (ctx->productCode == 0) {
    BlkFatProductCfgTag cfg;
    if (u32 rc = GetProductConfig(&cfg); rc != 0) return rc;
    ctx->productCode = cfg.productCode;
  }
  ctx->slot = slot;
  // Goes in as the room in the buffer and comes back as the serial number's length; the media id
  // below works the same way.
  ctx->serialLen = sizeof ctx->serial;
  if (u32 rc = CosGetSn(slot, ctx->serial, &ctx->serialLen); rc != 0) return rc;
  ctx->mediaIdLen = sizeof ctx->mediaId;
  if (u32 rc = CosGetMediaId(slot, ctx->mediaId, &ctx->mediaIdLen); rc != 0) return rc;
  // Takes the top bit of the byte: 0x80 gives 1, 0x7F gives 0.
  ctx->keyUsage = (ctx->ability.capability[3] >> 7) & 1u;
  if (gc_blkCustFunFat.GetTokenCfg == nullptr) return QE_ERR_INVALID_DATA;
  u8 record[kTokenCfgRecordSize];
  if (u32 rc = gc_blkCustFunFat.GetTokenCfg(slot, record, sizeof record); rc != 0) return rc;
  if (u32 rc = FatTokenMergeCfg(ctx, 1, record); rc != 0) return rc;
  BlkTokenCfgTag *merged = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &merged); rc != 0) return rc;
  ctx->cfgByte5 = record[5];
  // Comes after the card reads above because the block's name needs the serial number and its size
  // needs the abilities.
  if (u32 rc = AttachBlock(ctx); rc != 0) return rc;
  if (!ctx->hasTable) Put32(ctx->block + shm::kFlags, Get32(ctx->block + shm::kFlags) & ~shm::kFlagTable);
  // The context takes the counters as they stand now, including counts from before this connect
  // when the block was kept.
  std::memcpy(ctx->events, ctx->block + shm::kEvents, sizeof ctx->events);
  // Renewing the stamp is what lets another connect soon afterwards reuse the block.
  return fatUpdateLastAccessTime(ctx);
}

// Without a context there is no block to close, yet the parameter is still cleared, so a repeated
// disconnect does no more than that.
u32 fatDisconnect(u32 slot) {
  BlkFatInfoTag *ctx = nullptr;
  if (Context(slot, &ctx) == 0) CloseBlock(ctx);
  return DrvSet(slot, DRV_PARAM_FAT_CONTEXT, nullptr, 0);
}

QE_API u32 fatGetInfo(u32 slot, BlkFatInfoTag **out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = Context(slot, &ctx); rc != 0) return rc;
  if (ctx->version == 0)
    if (u32 rc = CosGetVersion(slot, 0x0201, &ctx->version); rc != 0) return rc;
  *out = ctx;
  return 0;
}

QE_API u32 fatGetInfoWithInit(u32 slot, BlkFatInfoTag **out) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // Two conditions count: this process has laid out the table, and the shared block still says
  // there is one, which another process can change.
  if (ctx->block == nullptr || !ctx->hasTable || (Get32(ctx->block + shm::kFlags) & shm::kFlagTable) == 0)
    return FAT_ERR_NO_TABLE;
  *out = ctx;
  return 0;
}

QE_API u32 FatUpdateInfoAfterFormat(u32 slot) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = Context(slot, &ctx); rc != 0) return rc;
  if (ctx->block == nullptr) return FAT_ERR_NO_TABLE;
  // Still unformatted: this is success, but hasTable is not set and fatGetInfoWithInit keeps
  // refusing.
  if ((Get32(ctx->block + shm::kFlags) & shm::kFlagTable) == 0) return 0;
  // The process that formatted the token grew the block to the table's size: map it again at that size.
  if (Get32(ctx->block + shm::kTotalSize) > ctx->blockSize)
    if (u32 rc = Remap(ctx); rc != 0) return rc;
  BlkFatLayoutTag l;
  // Another process wrote these values, so they pass the full check before the context adopts the
  // layout.
  if (!BlockValid(ctx->block, ctx->blockSize, &l)) return FAT_ERR_NO_TABLE;
  ctx->layout = l;
  ctx->hasTable = 1;
  return 0;
}

// Each known bit raises its own counter and the sum in the sixth word, so 0x18 adds one to
// counters 0 and 1 and two to the sum. Other bits are ignored. The copy in ctx->events stays as it
// is.
QE_API u32 fatSetEvent(BlkFatInfoTag *ctx, u32 events) {
  if (ctx == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  static const u32 kBits[] = {0x10, 0x08, 0x20, 0x200, 0x400};
  u8 *counters = ctx->block + shm::kEvents;
  for (u32 i = 0; i < 5; ++i) {
    if ((events & kBits[i]) == 0) continue;
    Put32(counters + 4 * i, Get32(counters + 4 * i) + 1);
    Put32(counters + 20, Get32(counters + 20) + 1);
  }
  return 0;
}

QE_API u32 fatUpdateLastAccessTime(BlkFatInfoTag *ctx) {
  if (ctx == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  u64 stamp, pid;
  std::memcpy(&stamp, ctx->block + shm::kLastAccess, 8);
  std::memcpy(&pid, ctx->block + shm::kPid, 8);
  tokenUpdateLastAccessTime(&stamp, &pid);
  std::memcpy(ctx->block + shm::kLastAccess, &stamp, 8);
  std::memcpy(ctx->block + shm::kPid, &pid, 8);
  return 0;
}
