// The 72-byte PIN cache record the slot layer keeps (its own protected form of the user PIN; this family
// stores it without looking inside). It lives either in this process's context or in the token's shared
// block, which sits in the per-user IPC folder (mode 0600). Every clear wipes both places: a copy left in
// the place not configured would outlive the clear. Nothing here traces the record.
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"

using namespace qe::fat;

namespace {

constexpr u32 kRecordSize = shm::kPinCacheSize;
constexpr u32 kInProcess = 1, kShared = 2;

u8 *Place(BlkFatInfoTag *ctx, u32 location) {
  if (location == kInProcess) return ctx->pinCache;
  if (location == kShared) return ctx->block + shm::kPinCache;
  return nullptr;
}

u32 ConfiguredLocation(u32 *location) {
  BlkFatProductCfgTag product;
  if (u32 rc = GetProductConfig(&product); rc != 0) return rc;
  *location = product.pinCacheLocation;
  return 0;
}

// Wipes both places of the record; with pinInfo the shared PIN information is marked stale too.
u32 ClearBoth(u32 slot, u32 app, u32 pinType, bool pinInfo) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (pinType != 1) return 0;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (pinInfo) {
    u32 flags;
    std::memcpy(&flags, ctx->block + shm::kCacheFlags, 4);
    flags &= ~shm::kCachePinInfo;
    std::memcpy(ctx->block + shm::kCacheFlags, &flags, 4);
  }
  qe::fat::WipePinCaches(ctx);
  qe::fat::RevokeUserRights(ctx);
  return 0;
}

}  // namespace

namespace qe::fat {

void WipeInProcessPinCache(BlkFatInfoTag *ctx) { QeMemSafeClear(ctx->pinCache, kRecordSize); }

void WipePinCaches(BlkFatInfoTag *ctx) {
  WipeInProcessPinCache(ctx);
  if (ctx->block != nullptr) QeMemSafeClear(ctx->block + shm::kPinCache, kRecordSize);
}

void GrantUserRights(BlkFatInfoTag *ctx) { ctx->userRights = 1; }

void RevokeUserRights(BlkFatInfoTag *ctx) {
  ctx->userRights = 0;
  DropPrivateBlocks(ctx);
}

}  // namespace qe::fat

QE_API u32 FatTokenCachePinGet(u32 slot, u32 app, u32 pinType, u32 location, u8 record[72]) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (pinType != 1) return 0;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  const u8 *place = Place(ctx, location);
  if (place == nullptr) return FAT_ERR_CACHE_PLACE;
  if (record == nullptr) return FAT_ERR_PARAM;
  std::memcpy(record, place, kRecordSize);
  return 0;
}

QE_API u32 FatTokenCachePinSet(u32 slot, u32 app, u32 pinType, const u8 record[72]) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (pinType != 1) return 0;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u32 location = 0;
  if (u32 rc = ConfiguredLocation(&location); rc != 0) return rc;
  if (record == nullptr) return FAT_ERR_PARAM;
  if (u8 *place = Place(ctx, location); place != nullptr) std::memcpy(place, record, kRecordSize);
  return 0;
}

QE_API u32 FatTokenCachePinClr(u32 slot, u32 app, u32 pinType) { return ClearBoth(slot, app, pinType, false); }

QE_API u32 FatTokenCachePinClrEx(u32 slot, u32 pinType, u32 where) {
  if (pinType != 1) return 0;
  BlkFatInfoTag *ctx = nullptr;
  // Also reached from HandleEvent, which runs without the table check.
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (where == kInProcess || where == 0) RevokeUserRights(ctx);
  if (where == kInProcess) {
    WipeInProcessPinCache(ctx);
  } else if (where == 0) {
    u32 location = 0;
    if (u32 rc = ConfiguredLocation(&location); rc != 0) return rc;
    if (location == kShared && ctx->block == nullptr) return 0;
    if (u8 *place = Place(ctx, location); place != nullptr) QeMemSafeClear(place, kRecordSize);
  }
  return 0;
}

QE_API u32 FatTokenCachePinInfoClr(u32 slot, u32 app, u32 pinType) { return ClearBoth(slot, app, pinType, true); }
