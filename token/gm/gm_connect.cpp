// Connecting a GM token: the per-process context and the per-token shared block, with its token
// information, event counters and access stamp. A block another process left is reused as it stands only
// when it is sound, belongs to this slot and was used within the reuse window; otherwise it is rebuilt from
// the card, keeping the counters and the application records (marked invalid, so they are reopened).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/runtime/qe_list.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/shared_memory.h"
#include "token/shared/product_config.h"
#include "token/common/token_shared_block.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_nodes.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_token_info.h"
#include "token/fat/fat_token_cfg.h"

using namespace qe::gm;

namespace {

// gmConnect sets up a fresh context for the slot, reads the token information from the card into
// an image, and AttachBlock either adopts the existing shared block or overwrites it from that
// image. The accessors in qe::gm then hand out pointers straight into the block, so they need an
// attached context, which Connected checks. Token information sits there behind a valid bit:
// certain events clear it and RefreshTokenInfo reads the card again. gmDisconnect closes the
// applications while the block is still mapped, then the mapping, then the lists.
constexpr u32 kManagementImage = shm::kSecondArea;
// Items of the three per-process lists, copied in whole by the lists.

u32 Get32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(u8 *p, u32 v) { std::memcpy(p, &v, 4); }

// Fetches the context the driver layer keeps for the slot. A missing or too short one is an error,
// and *ctx is then left alone.
u32 Context(u32 slot, BlkGMTokenMngInfoTag **ctx) {
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_GM_CONTEXT, &p, &len); rc != 0) return rc;
  if (p == nullptr || len < sizeof(BlkGMTokenMngInfoTag)) return QE_ERR_INVALID_DATA;
  *ctx = static_cast<BlkGMTokenMngInfoTag *>(p);
  return 0;
}

// The lists' free callback answers nothing.
void FreeNode(void *stored) { GMTokenFreeNode(stored); }

// Stops at the first failure and leaves the lists already made in ctx. gmConnect relies on
// ReleaseLists to free those.
u32 CreateLists(BlkGMTokenMngInfoTag *ctx) {
  if (u32 rc = QeListInit(&ctx->fileHandles, GMFileNewNode, FreeNode, nullptr); rc != 0) return rc;
  if (u32 rc = QeListInit(&ctx->sessionKeys, GMSymmKeyNewNode, FreeNode, nullptr); rc != 0) return rc;
  return QeListInit(&ctx->sm2Contexts, GMSm2CtxNewNode, FreeNode, nullptr);
}

// A failure does not stop the loop: every list is released and its pointer cleared, and the first
// error is returned. Null pointers are skipped, so calling it twice does no harm.
u32 ReleaseLists(BlkGMTokenMngInfoTag *ctx) {
  u32 result = 0;
  for (BlkListTag **list : {&ctx->sessionKeys, &ctx->fileHandles, &ctx->sm2Contexts}) {
    if (*list == nullptr) continue;
    if (u32 rc = QeListRelease(*list); rc != 0 && result == 0) result = rc;
    *list = nullptr;
  }
  return result;
}

// The block's header as this library writes it: its size, type 2 and the fixed second-area offset, inside a
// mapping large enough, with token-information lengths inside their fields. Anything else was not written by
// this library (or was damaged) and is rebuilt from the card.
bool BlockSound(const u8 *block, u32 mapped) {
  if (mapped < shm::kBlockSize) return false;
  if (Get32(block + shm::kSize) != shm::kBlockSize || Get32(block + shm::kTokenType) != 2) return false;
  if (Get32(block + shm::kSecondAreaOffset) != shm::kSecondArea) return false;
  // Without the valid bit the token information is not in use, so its lengths need no check.
  if ((Get32(block + shm::kInfoFlags) & shm::kInfoValid) == 0) return true;
  BlkGMTokenInfoTag info;
  std::memcpy(&info, block + shm::kTokenInfo, sizeof info);
  // The text fields may be full with no terminating NUL, hence <=. The media id must leave room
  // for its NUL, hence <.
  return info.manufacturerLen <= sizeof info.manufacturer && info.issuerLen <= sizeof info.issuer &&
         info.labelLen <= sizeof info.label && info.serialNumberLen <= sizeof info.serialNumber &&
         info.mediaIdLen < sizeof info.mediaId;
}

bool Recent(const u8 *block) {
  u64 last;
  std::memcpy(&last, block + shm::kLastAccess, 8);
  return tokenCheckLastAccessTime(last) != 0;
}

// The old stamp and process id are handed in and the updated ones written back, through local
// copies so the block's fields need no alignment.
void Stamp(BlkGMTokenMngInfoTag *ctx) {
  u64 stamp, pid;
  std::memcpy(&stamp, ctx->block + shm::kLastAccess, 8);
  std::memcpy(&pid, ctx->block + shm::kPid, 8);
  tokenUpdateLastAccessTime(&stamp, &pid);
  std::memcpy(ctx->block + shm::kLastAccess, &stamp, 8);
  std::memcpy(ctx->block + shm::kPid, &pid, 8);
}

void Attach(BlkGMTokenMngInfoTag *ctx, BlkShmTag *h) {
  void *addr = nullptr;
  u32 size = 0;
  QeShareMemGetData(h, &addr);
  QeShareMemGetSize(h, &size);
  ctx->shm = h;
  ctx->block = static_cast<u8 *>(addr);
  ctx->blockSize = size;
  // A mapping shorter than the full block gets no second area, as the pointer would lie beyond its
  // end.
  ctx->secondArea = size >= shm::kBlockSize ? ctx->block + shm::kSecondArea : nullptr;
}

// Clears every pointer into the mapping along with the handle, so ctx->block being null reliably
// means not attached.
void Detach(BlkGMTokenMngInfoTag *ctx) {
  if (ctx->shm != nullptr) QeShareMemClose(ctx->shm);
  ctx->shm = nullptr, ctx->block = nullptr, ctx->secondArea = nullptr, ctx->blockSize = 0;
}

// Opens the token's block, rebuilding it from image unless it can be reused as it stands.
u32 AttachBlock(BlkGMTokenMngInfoTag *ctx, u8 *image, bool *created) {
  // The image must already hold the token information. The block's name is formed from the serial
  // number, so processes using the same token arrive at the same block.
  const BlkGMTokenInfoTag *info = reinterpret_cast<const BlkGMTokenInfoTag *>(image + shm::kTokenInfo);
  char name[1024];
  if (u32 rc = tokenFormatShmName(2, reinterpret_cast<const u8 *>(info->serialNumber), info->serialNumberLen, name,
                                  sizeof name);
      rc != 0)
    return rc;
  BlkShmTag *h = nullptr;
  // Size 0 asks for an existing block only; if there is none, the second call creates it with the
  // full size.
  u32 rc = QeShareMemOpen(name, 0, &h);
  if (rc == QE_ERR_IPC_MISSING) {
    if (u32 r = QeShareMemOpen(name, shm::kBlockSize, &h); r != 0) return r;
    *created = true;
    Attach(ctx, h);
  } else if (rc != 0) {
    return rc;
  } else {
    Attach(ctx, h);
    if (ctx->blockSize < shm::kBlockSize) {
      // Too short to be ours: grown (and so rebuilt) rather than refused until every user lets go.
      Detach(ctx);
      if (u32 r = QeShareMemOpen(name, shm::kBlockSize, &h); r != 0) return r;
      Attach(ctx, h);
    }
    const bool sound = BlockSound(ctx->block, ctx->blockSize);
    // Leaving here keeps the block untouched, and the token information just read into image is
    // not used.
    if (sound && Get32(ctx->block + shm::kSlot) == ctx->slot && Recent(ctx->block)) return 0;
    if (sound) {
      // Stamps and counters run on; the applications are kept but must be opened again.
      std::memcpy(image + shm::kLastAccess, ctx->block + shm::kLastAccess, 48);
      // Runs before the copy, so the cached PIN and fingerprint data are wiped in the block and
      // never enter the image.
      gmInvalidateAppShmInfo(ctx);
      std::memcpy(image + shm::kApps, ctx->block + shm::kApps, kGMAppCount * sizeof(BlkAppIdInfoTag));
    }
  }
  // Covers a mapping that is still too short after reopening, which the memset below would
  // overrun. The caller detaches on this and every other failure.
  if (ctx->blockSize < shm::kBlockSize) return QE_ERR_NOT_SUPPORTED;
  Put32(image + shm::kSize, shm::kBlockSize);
  Put32(image + shm::kTokenType, 2);
  Put32(image + shm::kSlot, ctx->slot);
  Put32(image + shm::kFlags, shm::kFlagInitialised);
  Put32(image + shm::kSecondAreaOffset, shm::kSecondArea);
  // The whole block is zeroed, but the image restores only the part before the second area.
  // Container records are not carried over, so they start empty.
  std::memset(ctx->block, 0, shm::kBlockSize);
  return gmUpdateMngInfo(ctx, image);
}

}  // namespace

// image must hold kManagementImage bytes. The second area is not written, only its pointer is set
// again.
QE_API u32 gmUpdateMngInfo(BlkGMTokenMngInfoTag *ctx, const u8 *image) {
  if (ctx == nullptr || image == nullptr) return QE_ERR_INVALID_PARAM;
  if (ctx->block == nullptr || ctx->blockSize < shm::kBlockSize) return GM_ERR_NO_CONTEXT;
  ctx->secondArea = ctx->block + shm::kSecondArea;
  std::memcpy(ctx->block, image, kManagementImage);
  return 0;
}

namespace qe::gm {

// Like gmGetInfo, but also insists on an attached block. Call it before using the accessors below,
// which do not check.
u32 Connected(u32 slot, BlkGMTokenMngInfoTag **ctx) {
  if (u32 rc = gmGetInfo(slot, ctx); rc != 0) return rc;
  return (*ctx)->block == nullptr ? GM_ERR_NO_CONTEXT : 0;
}

BlkGMTokenInfoTag *TokenInfo(BlkGMTokenMngInfoTag *ctx) {
  return reinterpret_cast<BlkGMTokenInfoTag *>(ctx->block + shm::kTokenInfo);
}
BlkAppIdInfoTag *AppRecord(BlkGMTokenMngInfoTag *ctx, u32 k) {
  return reinterpret_cast<BlkAppIdInfoTag *>(ctx->block + shm::kApps) + k;
}
// k is not checked here; it must be below kGMCntCount.
BlkGMTokenCntInfoTag *CntRecord(BlkGMTokenMngInfoTag *ctx, u32 k) {
  return reinterpret_cast<BlkGMTokenCntInfoTag *>(ctx->block + shm::kContainers) + k;
}
u8 *FpList(BlkGMTokenMngInfoTag *ctx, u32 k) { return ctx->block + shm::kFpLists + k * kGMFpListSize; }
u32 BlockWord(const BlkGMTokenMngInfoTag *ctx, u32 offset) { return Get32(ctx->block + offset); }
void SetBlockWord(BlkGMTokenMngInfoTag *ctx, u32 offset, u32 value) { Put32(ctx->block + offset, value); }

// An empty field marks a free record and matches nothing, not even an empty text. Lengths are
// compared first, so the field "ab" does not match "abc", and a text that fills the whole width
// never matches.
bool NameIs(const char *field, u32 width, const char *text) {
  if (text == nullptr || field[0] == 0) return false;
  const size_t n = strnlen(text, width);
  return n < width && strnlen(field, width) == n && std::memcmp(field, text, n) == 0;
}

// A text needs room for its NUL: with width 4, "abc" fits and "abcd" is refused with the field
// unchanged. A null text empties the field.
bool SetName(char *field, u32 width, const char *text) {
  const size_t n = text == nullptr ? 0 : strnlen(text, width);
  if (n >= width) return false;
  // Clearing the whole width first keeps the tail of a longer old name from surviving.
  std::memset(field, 0, width);
  if (n != 0) std::memcpy(field, text, n);
  return true;
}

// The driver's COS cache is dropped even when no block is attached.
void InvalidateTokenInfo(BlkGMTokenMngInfoTag *ctx) {
  if (ctx->block != nullptr) SetBlockWord(ctx, shm::kInfoFlags, BlockWord(ctx, shm::kInfoFlags) & ~shm::kInfoValid);
  DrvSet(ctx->slot, DRV_PARAM_COS_CACHE, nullptr, 0);
}

// Goes to the card only when the valid bit is clear.
u32 RefreshTokenInfo(BlkGMTokenMngInfoTag *ctx) {
  if (ctx->block == nullptr) return GM_ERR_NO_CONTEXT;
  if (BlockWord(ctx, shm::kInfoFlags) & shm::kInfoValid) return 0;
  BlkGMTokenInfoTag info;
  // Read into a local copy, so a card error leaves the block as it was; the valid bit is set only
  // after the copy.
  if (u32 rc = gmGetTokenInfo(ctx->slot, &info); rc != 0) return rc;
  std::memcpy(TokenInfo(ctx), &info, sizeof info);
  SetBlockWord(ctx, shm::kInfoFlags, BlockWord(ctx, shm::kInfoFlags) | shm::kInfoValid);
  return 0;
}

}  // namespace qe::gm

QE_API u32 gmGetInfo(u32 slot, BlkGMTokenMngInfoTag **out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Context(slot, &ctx); rc != 0) return rc;
  *out = ctx;
  return 0;
}

// Translates the card's device information into the library's own layout. *out is written only at
// the very end, so a failure leaves it unchanged.
QE_API u32 gmGetTokenInfo(u32 slot, BlkGMTokenInfoTag *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  BlkGMDevInfoTag d;
  if (u32 rc = GMCosGetDevInfo(slot, &d); rc != 0) return rc;
  BlkGMTokenInfoTag t{};
  std::memcpy(t.firmwareVersion, d.firmwareVersion, 2);
  std::memcpy(t.hwVersion, d.hwVersion, 2);
  std::memcpy(t.manufacturer, d.manufacturer, 64);
  t.manufacturerLen = static_cast<u32>(strnlen(d.manufacturer, 64));
  std::memcpy(t.issuer, d.issuer, 64);
  t.issuerLen = static_cast<u32>(strnlen(d.issuer, 64));
  std::memcpy(t.label, d.label, 32);
  t.labelLen = static_cast<u32>(strnlen(d.label, 32));
  std::memcpy(t.serialNumber, d.serialNumber, 32);
  t.serialNumberLen = static_cast<u32>(strnlen(d.serialNumber, 32));
  const u32 sym = d.algSymCap, asym = d.algAsymCap, hash = d.algHashCap, auth = d.devAuthAlgId;
  // The card's capability bits are renumbered, not shifted: 0x10 becomes 4 while 0x08 stays 8, so
  // a value of 0x18 gives 12.
  t.symmFlags = static_cast<u8>((sym & 0x02 ? 1 : 0) | (sym & 0x04 ? 2 : 0) | (sym & 0x10 ? 4 : 0) | (sym & 0x08 ? 8 : 0));
  t.symmFlags2 = static_cast<u8>((sym & 0x80000100 ? 1 : 0) | (sym & 0x80000200 ? 2 : 0) | (sym & 0x80000400 ? 4 : 0));
  t.symmFlags3 = static_cast<u8>((sym & 0x100 ? 2 : 0) | (sym & 0x400 ? 4 : 0) | (sym & 0x200 ? 1 : 0));
  t.asymFlags = asym & 0x10000 ? 1 : 0;
  // Bits 2, 4 and 8 count only when 0x20000 is set: 0x30400 gives 5, but 0x400 alone gives 0.
  if (asym & 0x20000)
    t.asymFlags = static_cast<u8>(t.asymFlags | (asym & 0x300 ? 2 : 0) | (asym & 0x400 ? 4 : 0) | (asym & 0x800 ? 8 : 0));
  // Here too the order changes: 0x13 gives 0x20, 2 and 8, together 0x2A.
  t.hashFlags = static_cast<u8>((hash & 1 ? 0x20 : 0) | (hash & 2 ? 2 : 0) | (hash & 4 ? 4 : 0) | (hash & 0x10 ? 8 : 0) |
                                (hash & 0x20 ? 0x10 : 0));
  u32 w = 0;
  // The low part takes the first match in the order 0x02, 0x08, 0x04, and stays 0 when bit 0 is
  // set. The next line adds the high part: 0x402 gives 0x40001, and 0x01 gives 0x20000.
  if ((auth & 0x01) == 0) w = auth & 0x02 ? 1 : auth & 0x08 ? 8 : auth & 0x04 ? 2 : 0;
  if (auth & 0x401) w += auth & 0x400 ? 0x40000 : 0x20000;
  t.devAuthWord = w;
  t.totalSpace = d.totalSpace;
  t.freeSpace = d.freeSpace;
  t.maxCommandData = d.maxCommandData;
  t.pinEntryKind = d.pinEntryKind == 1 ? 1 : d.pinEntryKind == 2 ? 2 : d.pinEntryKind == 3 ? 4 : 0;
  t.deviceClass = d.deviceClass;
  // A zero from the card is stored as 0xFFFFFFFF, here and in the two fields that follow.
  t.ext1 = d.ext1 == 0 ? 0xFFFFFFFF : d.ext1;
  t.ext2 = d.ext2 == 0 ? 0xFFFFFFFF : d.ext2;
  t.lastWord = d.lastWord == 0 ? 0xFFFFFFFF : d.lastWord;
  u8 media[33] = {};
  u32 mediaLen = sizeof media;
  if (u32 rc = GMCos_Ex_GetMediaId(slot, media, &mediaLen); rc != 0) return rc;
  // The id is kept NUL-terminated inside its 33 bytes.
  t.mediaIdLen = mediaLen < sizeof media ? mediaLen : sizeof media - 1;
  std::memcpy(t.mediaId, media, t.mediaIdLen);
  *out = t;
  return 0;
}

QE_API u32 gmSetEvent(BlkGMTokenMngInfoTag *ctx, u32 bits) {
  if (ctx == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  static constexpr struct {
    u32 bit, counter;
  } kEvents[] = {{0x10, shm::kCounterApp},  {0x08, shm::kCounter08},  {0x20, shm::kCounterPin},
                 {0x200, shm::kCounter200}, {0x400, shm::kCounter400}};
  // Each matching bit raises its own counter and the total, so 0x30 adds one to two counters and
  // two to the total. Bits outside the table count nothing.
  for (const auto &e : kEvents) {
    if ((bits & e.bit) == 0) continue;
    const u32 at = shm::kCounters + 4 * e.counter, total = shm::kCounters + 4 * shm::kCounterTotal;
    SetBlockWord(ctx, at, BlockWord(ctx, at) + 1);
    SetBlockWord(ctx, total, BlockWord(ctx, total) + 1);
  }
  // Events 0x10 and 0x08 also make the token information stale, so the next RefreshTokenInfo reads
  // the card.
  if (bits & 0x18) InvalidateTokenInfo(ctx);
  return 0;
}

// Needs an attached block. Names are kept, so the records can still be found, while PIN and
// fingerprint state is wiped; records without a name are free and skipped.
QE_API u32 gmInvalidateAppShmInfo(BlkGMTokenMngInfoTag *ctx) {
  for (u32 k = 0; k < kGMAppCount; ++k) {
    BlkAppIdInfoTag *r = AppRecord(ctx, k);
    if (r->name[0] == 0) continue;
    r->pinMaximum = r->pinRemaining = r->pinDefault = 0;
    QeMemSafeClear(r->cachedPin, sizeof r->cachedPin);
    r->fpMaximum = r->fpRemaining = r->fpFlag = 0;
    QeMemSafeClear(r->cachedFp, sizeof r->cachedFp);
    // Assigned rather than added, so any other flag of the record is lost as well.
    r->flags = kAppFlagInvalid;
  }
  return 0;
}

// Cached certificates go together with the container records they belong to. The block must be
// attached.
QE_API u32 gmClearAllShmCntInfo(BlkGMTokenMngInfoTag *ctx) {
  gmCntCacheDeleteAll(ctx);
  QeMemSafeClear(ctx->block + shm::kContainers, kGMCntCount * sizeof(BlkGMTokenCntInfoTag));
  return 0;
}

u32 gmUpdateLastAccessTime(BlkGMTokenMngInfoTag *ctx) {
  if (ctx == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  Stamp(ctx);
  return 0;
}

QE_API u32 gmConnect(u32 slot) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  // The previous handle stays open until the new one is attached, so the block (and its counters) lives on.
  BlkShmTag *previous = nullptr;
  // A context left by an earlier connect gives up its lists here, before the driver layer is told
  // to drop it and the pointer can no longer be used.
  if (Context(slot, &ctx) == 0) {
    previous = ctx->shm;
    ReleaseLists(ctx);
  }
  struct ClosePrevious {
    BlkShmTag *h;
    ~ClosePrevious() {
      if (h != nullptr) QeShareMemClose(h);
    }
  } closePrevious{previous};
  DrvSet(slot, DRV_PARAM_GM_CONTEXT, nullptr, 0);
  if (u32 rc = DrvSet(slot, DRV_PARAM_GM_CONTEXT, nullptr, sizeof(BlkGMTokenMngInfoTag)); rc != 0) return rc;
  if (u32 rc = Context(slot, &ctx); rc != 0) return rc;
  if (ctx->productCode == 0) {
    const BlkPlatParamTag *cfg = nullptr;
    if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
    ctx->productCode = cfg->productCode;
  }
  u32 rc = CreateLists(ctx);
  // AttachBlock compares this with the block's slot and writes it into a rebuilt one, so it must
  // be set first.
  ctx->slot = slot;
  // The management image: the token information now, the kept parts of an old block later.
  std::unique_ptr<u8[]> image(new (std::nothrow) u8[kManagementImage]());
  // From here errors are carried in rc instead of returned, so every failure reaches the one
  // cleanup below.
  if (rc == 0 && image == nullptr) rc = QE_ERR_NO_MEMORY;
  BlkGMTokenInfoTag info;
  if (rc == 0) rc = gmGetTokenInfo(slot, &info);
  if (rc == 0) {
    std::memcpy(image.get() + shm::kTokenInfo, &info, sizeof info);
    Put32(image.get() + shm::kInfoFlags, shm::kInfoValid);
    rc = GMTokenMergeCfg(ctx, &info, 0, 0);
  }
  BlkTokenCfgTag *merged = nullptr;
  if (rc == 0) rc = GetMergedTokenCfg(slot, &merged);
  bool created = false;
  if (rc == 0) rc = AttachBlock(ctx, image.get(), &created);
  if (rc == 0 && ctx->shm == nullptr) rc = GM_ERR_NO_CONTEXT;
  if (rc == 0 && BlockWord(ctx, shm::kTokenType) != 2) rc = GM_ERR_NOT_SUPPORTED;
  if (rc == 0 && BlockWord(ctx, shm::kSlot) != slot) rc = GM_ERR_WRONG_SLOT;
  if (rc != 0) {
    if (ctx->shm != nullptr) Detach(ctx);
    ReleaseLists(ctx);
    return rc;
  }
  // Nothing that happened before this connect is reported as an event.
  std::memcpy(ctx->seen, ctx->block + shm::kCounters, sizeof ctx->seen);
  Stamp(ctx);
  return 0;
}

// Applications are closed first because gmCloseApp gets the context while its block is still
// mapped.
QE_API u32 gmDisconnect(BlkGMTokenMngInfoTag *ctx, u32 noCard) {
  if (ctx == nullptr) return QE_ERR_INVALID_PARAM;
  if (ctx->block != nullptr)
    for (u32 k = 0; k < kGMAppCount; ++k)
      if (ctx->apps[k].name[0] != 0) gmCloseApp(ctx, k, noCard, 1);
  u32 rc = 0;
  if (ctx->shm != nullptr) rc = QeShareMemClose(ctx->shm);
  // Cleared before the result is looked at, so a failed close does not leave pointers into the
  // mapping.
  ctx->shm = nullptr, ctx->block = nullptr, ctx->secondArea = nullptr, ctx->blockSize = 0;
  if (rc != 0) return rc;
  if (u32 r = ReleaseLists(ctx); r != 0) return r;
  const u32 slot = ctx->slot;
  return DrvSet(slot, DRV_PARAM_GM_CONTEXT, nullptr, sizeof(BlkGMTokenMngInfoTag));
}

// Frees every file handle, session key and SM2 context of this process and starts with empty
// lists; the shared block is not touched.
QE_API u32 gmReInitListForMngInfo(BlkGMTokenMngInfoTag *ctx) {
  if (u32 rc = ReleaseLists(ctx); rc != 0) return rc;
  return CreateLists(ctx);
}
