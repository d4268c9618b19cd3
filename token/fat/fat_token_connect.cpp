// Connecting a slot's token, and the events by which one process learns what another did to the same token:
// counters in the per-token shared block, compared with the snapshot this process took when it last looked.
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/common/token_shared_block.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"

using namespace qe::fat;

namespace {

u32 Counter(const BlkFatInfoTag *ctx, u32 index) {
  u32 v;
  std::memcpy(&v, ctx->block + shm::kEvents + 4 * index, 4);
  return v;
}

}  // namespace

QE_API u32 FatTokenConnect(u32 slot, u8 head[16], void *connectInfo) {
  if (u32 rc = fatConnect(slot); rc != 0) return rc;
  if (head != nullptr) std::memset(head, 0, 16);
  BlkFatInfoTag *ctx = nullptr;
  // A token without allocation table connects too: it must be reachable to be initialised.
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (head != nullptr && ctx->block != nullptr) std::memcpy(head, ctx->block, 16);
  if (connectInfo != nullptr) {
    BlkTokenConnectInfoTag info{};
    info.cosVersion = ctx->version;
    info.serialLen = ctx->serialLen <= sizeof info.serial ? ctx->serialLen : sizeof info.serial;
    std::memcpy(info.serial, ctx->serial, info.serialLen);
    info.mediaIdLen = ctx->mediaIdLen <= sizeof info.mediaId ? ctx->mediaIdLen : sizeof info.mediaId;
    std::memcpy(info.mediaId, ctx->mediaId, info.mediaIdLen);
    info.sm2CipherOrder = ctx->ability.sm2OrderC1C3C2;
    std::memcpy(connectInfo, &info, sizeof info);
  }
  return 0;
}

QE_API u32 FatTokenDisconnect(u32 slot) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // The cached PIN of this process goes with the context; wipe it rather than leave it in freed memory.
  WipeInProcessPinCache(ctx);
  u32 rc = fatDisconnect(slot);
  DrvSet(slot, DRV_PARAM_TOKEN_CFG, nullptr, 0);
  return rc;
}

QE_API u32 FatTokenUpdateState(u32 slot) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  return fatUpdateLastAccessTime(ctx);
}

QE_API u32 FatTokenPeekEvent(u32 slot, u32 peekOnly, u32 *events) {
  if (events == nullptr) return QE_ERR_INVALID_PARAM;
  *events = 0;
  BlkFatInfoTag *ctx = nullptr;
  // The shared flag decides, not this process's view: a token formatted by another process is valid here too,
  // and the format event below brings this process's view up to date.
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  u32 flags = 0;
  if (ctx->block != nullptr) std::memcpy(&flags, ctx->block + shm::kFlags, 4);
  if ((flags & shm::kFlagTable) == 0) return FAT_ERR_NO_TABLE;
  BlkFatProductCfgTag product;
  if (u32 rc = GetProductConfig(&product); rc != 0) return rc;
  if (product.sleepCheckOff == 0) {
    u64 word;
    std::memcpy(&word, ctx->block + shm::kSleepWord, 8);
    if (tokenCheckSleepResume(&word) != 0) *events |= kEventResumed;
    std::memcpy(ctx->block + shm::kSleepWord, &word, 8);
  }
  if (peekOnly != 0) return 0;
  // Counters only grow; comparing with the snapshot costs no card command.
  if (Counter(ctx, 5) <= ctx->events[5]) return 0;
  if (Counter(ctx, 1) > ctx->events[1]) {
    *events |= kEventFormatted;
    FatUpdateInfoAfterFormat(slot);
  }
  if (Counter(ctx, 0) > ctx->events[0]) *events |= kEventContent;
  if (Counter(ctx, 2) > ctx->events[2]) *events |= kEventPin;
  if (Counter(ctx, 3) > ctx->events[3]) *events |= 0x200;
  if (Counter(ctx, 4) > ctx->events[4]) *events |= 0x400;
  std::memcpy(ctx->events, ctx->block + shm::kEvents, sizeof ctx->events);
  return 0;
}

QE_API u32 FatTokenSetEvent(u32 slot, u32 events) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  fatSetEvent(ctx, events);
  return 0;
}

QE_API u32 FatTokenHandleEvent(u32 slot, u32 events) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (events & (kEventFormatted | kEventPin)) FatTokenCachePinClrEx(slot, 1, 1);
  if ((events & kEventResumed) == 0) return 0;
  if (ctx->block == nullptr) return FAT_ERR_NO_TABLE;
  // After a resume the card may have been changed elsewhere: read its version and its table again.
  ctx->version = 0;
  const u16 none = 0;
  std::memcpy(ctx->block + shm::kSelectedFid, &none, 2);
  return fatReloadTable(ctx, 1);
}
