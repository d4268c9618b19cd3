// GM connection and events as the slot layer calls them: connect (with the default application), disconnect,
// the access stamp, the event counters shared between processes, and token initialisation.
#include <cstring>
#include <memory>
#include <new>

#include "common/runtime/qe_list.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"
#include "token/common/token_shared_block.h"
#include "token/driver/drv_api.h"
#include "token/funclist/connect_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_token_info.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

// The default application of the product: opened at connect, and created when the card has none. Its
// creation's result is not the connect's: a token without it still connects.
void OpenDefaultApp(u32 slot, BlkGMTokenMngInfoTag *ctx) {
  BlkGMDefaultAppParamTag p{};
  // A hook, when installed, replaces the platform's source of the parameters.
  const PFN_GMGetDefaultAppParam source =
      Hooks().GetDefaultAppParam != nullptr ? Hooks().GetDefaultAppParam : PlatformGMGetDefaultAppParam;
  if (source(slot, &p) != 0) return;
  const u32 rc = gmOpenApp(ctx, p.appName, nullptr, nullptr);
  // Only the card's status 6A88, referenced data not found, leads to creation. Any other failure
  // to open is left alone, since the application may well exist.
  if (rc == (DRV_CARD_SW | 0x6A88)) {
    u32 index = kGMPseudoApp;
    GMAppCreate(slot, p.appName, p.adminPin, p.adminPinLen, p.adminPinRetry, p.userPin, p.userPinLen, p.userPinRetry,
                p.createFileRights, &index);
  }
  // The record holds the administrator and user PINs, so it is wiped whether the application was
  // opened, created or neither.
  QeMemSafeClear(&p, sizeof p);
}

// Pairs each event bit with the shared counter whose growth raises it. kCounterTotal has no bit:
// GMTokenPeekEvent uses it only to decide whether these are worth comparing.
constexpr struct {
  u32 bit, counter;
} kEventCounters[] = {{0x08, shm::kCounter08},
                      {0x10, shm::kCounterApp},
                      {0x20, shm::kCounterPin},
                      {0x200, shm::kCounter200},
                      {0x400, shm::kCounter400}};

}  // namespace

QE_API u32 GMTokenConnect(u32 slot, u8 id[16], void *connectInfo) {
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  // Cleared before connecting, so a failure from here on leaves zeros instead of the caller's old
  // bytes.
  if (id != nullptr) std::memset(id, 0, 16);
  if (u32 rc = gmConnect(slot); rc != 0) return rc;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  if (id != nullptr) std::memcpy(id, ctx->block, 16);
  if (connectInfo != nullptr) {
    BlkTokenConnectInfoTag info{};
    info.sm2CipherOrder = 1;
    // The whole record is written, so connectInfo must have room for a full
    // BlkTokenConnectInfoTag.
    std::memcpy(connectInfo, &info, sizeof info);
  }
  if (cfg->gmDefaultAppFlag == 1) OpenDefaultApp(slot, ctx);
  return 0;
}

// Reads the context straight from the driver slot. A slot with none, or with one too short to be a
// context, has nothing to disconnect and gives 0.
QE_API u32 GMTokenDisconnect(u32 slot, u32 noCard) {
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_GM_CONTEXT, &p, &len); rc != 0) return rc;
  if (p == nullptr || len < sizeof(BlkGMTokenMngInfoTag)) return 0;
  return gmDisconnect(static_cast<BlkGMTokenMngInfoTag *>(p), noCard);
}

QE_API u32 GMTokenUpdateState(u32 slot) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  return gmUpdateLastAccessTime(ctx);
}

// Despite the name, a full call consumes what it reports: the counters are copied to ctx->seen at
// the end, so the same growth is not reported twice.
QE_API u32 GMTokenPeekEvent(u32 slot, u32 sleepOnly, u32 *events) {
  if (events == nullptr) return GM_ERR_PARAM;
  *events = 0;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  if (ctx->block == nullptr) return GM_ERR_NO_CONTEXT;
  // The product has no sleep-check switch: the family always asks, and this system never reports one.
  u64 stamp;
  std::memcpy(&stamp, ctx->block + shm::kSleepStamp, 8);
  if (tokenCheckSleepResume(&stamp) != 0) *events |= 4;
  // The check takes the stamp by pointer, so its value is put back into the shared block for the
  // next call.
  std::memcpy(ctx->block + shm::kSleepStamp, &stamp, 8);
  // Leaves before ctx->seen is touched, so counter events stay pending for a later full call.
  if (sleepOnly != 0) return 0;
  const u32 total = BlockWord(ctx, shm::kCounters + 4 * shm::kCounterTotal);
  // With total 7 and 7 already seen there is nothing new. With total 8, and kCounterPin gone from
  // 2 to 3, the loop below reports 0x20.
  if (total <= ctx->seen[shm::kCounterTotal]) return 0;
  for (const auto &e : kEventCounters)
    if (BlockWord(ctx, shm::kCounters + 4 * e.counter) > ctx->seen[e.counter]) *events |= e.bit;
  std::memcpy(ctx->seen, ctx->block + shm::kCounters, sizeof ctx->seen);
  return 0;
}

QE_API u32 GMTokenSetEvent(u32 slot, u32 bits) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  return gmSetEvent(ctx, bits);
}

QE_API u32 GMTokenHandleEvent(u32 slot, u32 events) {
  void *p = nullptr;
  u32 len = 0;
  const u32 result = DrvGet(slot, DRV_PARAM_GM_CONTEXT, &p, &len);
  if (result != 0) return result;
  if (p == nullptr || len < sizeof(BlkGMTokenMngInfoTag)) return 0;
  BlkGMTokenMngInfoTag *ctx = static_cast<BlkGMTokenMngInfoTag *>(p);
  // Done for any event, before the bits are looked at.
  DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, 0);
  // Open file handles lapse with any event.
  if (ctx->fileHandles != nullptr) QeListDeleteAll(ctx->fileHandles, nullptr, [](void *, void *) { return 0; });
  // Any one of 0x400, 0x20 and 0x08 is enough: events 0x30 clears the cached PINs because of 0x20,
  // while 0x210 does not.
  if (events & 0x428) {
    GMTokenCachePinClrEx(slot, 1, 1);
    GMTokenCachePinClrEx(slot, 6, 1);
  }
  // Bit 4 is the one GMTokenPeekEvent sets after a sleep and resume. The token, application and
  // container information in the shared block is then dropped, which needs a block to work on.
  if ((events & 4) && ctx->block != nullptr) {
    InvalidateTokenInfo(ctx);
    gmInvalidateAppShmInfo(ctx);
    gmClearAllShmCntInfo(ctx);
  }
  return result;
}

QE_API u32 GMTokenGetVidPid(u32 slot, u16 *vid, u16 *pid) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  // The context itself is not used; this only makes the call fail early on a slot that cannot
  // supply one.
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  return GMCosGetVidPid(slot, vid, pid);
}

QE_API u32 GMTokenInit(u32 slot, const void *params) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  if (ctx->block == nullptr) return GM_ERR_NO_CONTEXT;
  if (Hooks().TokenInit == nullptr) return QE_ERR_INVALID_DATA;
  // Zero-filled working room for the hook, freed on every return path. Its contents are not read
  // afterwards.
  std::unique_ptr<u8[]> scratch(new (std::nothrow) u8[1024]());
  if (scratch == nullptr) return QE_ERR_NO_MEMORY;
  u32 scratchLen = 1024;
  if (u32 rc = Hooks().TokenInit(slot, static_cast<const BlkGMInitRequestTag *>(params), scratch.get(), &scratchLen);
      rc != 0)
    return rc;
  // The card was initialised afresh: the block keeps its header and counters, everything else is read again.
  BlkGMTokenInfoTag info;
  DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, 0);
  // Read into a local first: if this fails, the shared block has not been changed yet.
  if (u32 rc = gmGetTokenInfo(slot, &info); rc != 0) return rc;
  u8 header[shm::kSecondAreaOffset + 4];
  std::memcpy(header, ctx->block, sizeof header);
  std::memset(ctx->block, 0, shm::kSecondArea);
  // Restoring the counters matters to GMTokenPeekEvent: were they to restart at 0, they would stay
  // at or below ctx->seen and new events would go unreported until they caught up.
  std::memcpy(ctx->block, header, sizeof header);
  std::memcpy(TokenInfo(ctx), &info, sizeof info);
  // Marked valid only once the new information is in place.
  SetBlockWord(ctx, shm::kInfoFlags, shm::kInfoValid);
  gmCntCacheDeleteAll(ctx);
  if (u32 rc = gmReInitListForMngInfo(ctx); rc != 0) return rc;
  // From here the context's own copies go too: the remote key with its length, and the application
  // and container tables, which describe the card before initialisation.
  ctx->remoteKeyLen = 0;
  QeMemSafeClear(ctx->remoteKey, sizeof ctx->remoteKey);
  QeMemSafeClear(ctx->apps, sizeof ctx->apps);
  QeMemSafeClear(ctx->cnts, sizeof ctx->cnts);
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  // Only opened, not created as at connect, and the result is dropped: the initialisation has
  // already succeeded.
  if (cfg->gmDefaultAppFlag != 0) gmOpenApp(ctx, cfg->appName, nullptr, nullptr);
  // Raised last, so a process that reacts to the event finds the rebuilt block.
  gmSetEvent(ctx, 0x10);
  return 0;
}
