// Token initialisation and the card-OS features.
#include <cstring>

#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_init_records.h"
#include "slot/lib/slot_pin_cache.h"
#include "token/shared/slot_result.h"
#include "token/fat/fat_token_cfg.h"

namespace qe::slot {
u32 PeekEvents(BlkSlotRecordTag *record, u32 sleepOnly, u32 *bits);
}  // namespace qe::slot

namespace {

// Takes this process's own announcement in at once, as the next transaction would (the family forgets the
// cached PINs on it), so that a PIN cached afterwards survives; the bits stay pending for SlotGetEvent.
void AbsorbOwnEvents(BlkSlotRecordTag &record) {
  u32 bits = 0;
  if (qe::slot::PeekEvents(&record, 0, &bits) != 0 || bits == 0) return;
  record.pendingEvents |= bits;
  if (record.funList.HandleEvent != nullptr) record.funList.HandleEvent(record.slot, bits);
}

bool LengthOrNone(u32 len) { return len <= 64 || len == kTokenInitNone; }

// Hooks 3 and 4 around the initialisation: (slot, block).
u32 CallInitHook(PFN_SlotHook hook, u32 slot, BlkTokenInitTag *init) {
  if (hook == nullptr) return 0;
  return reinterpret_cast<u32 (*)(u32, BlkTokenInitTag *)>(reinterpret_cast<void (*)()>(hook))(slot, init);
}

}  // namespace

using namespace qe::slot;

QE_API u32 SlotInitToken(u32 slot, BlkTokenInitTag *init) {
  if (u32 rc = RemoteGuard(slot, init); rc != 0) return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (init == nullptr || init->type > 3) return SLOT_ERR_INVALID_ARG;
    if (init->type == 1 && (init->userPinLen > 64 || init->furtherLen > 32)) return SLOT_ERR_INVALID_ARG;
    if (init->type == 0 && (!LengthOrNone(init->labelLen) || !LengthOrNone(init->userPinLen)))
      return SLOT_ERR_INVALID_ARG;
    // A type-0 block that sets neither label nor PIN keeps the cached PINs.
    const bool clearCache =
        !(init->type == 0 && init->labelLen == kTokenInitNone && init->userPinLen == kTokenInitNone);
    if (u32 rc = CallInitHook(SlotHooks().InitTokenBefore, slot, init); rc != 0) return rc;
    if (u32 rc = CallFamily(record.funList.Init, slot, static_cast<const void *>(init)); rc != 0) return rc;
    if (clearCache) {
      CallFamily(record.funList.CachePinClrEx, slot, 1u, 0u);
      CallFamily(record.funList.CachePinClrEx, slot, 6u, 0u);
    }
    if (u32 rc = CallInitHook(SlotHooks().InitTokenAfter, slot, init); rc != 0) return rc;
    // Other processes learn of the re-initialisation through the token's events. The PIN is cached after the
    // announcement: cached before it, the family's own handling of the event would drop it again.
    CallFamily(record.funList.SetEvent, slot, SLOT_EVENT_INITIALISED);
    if (init->type == 1 && init->cacheUserPin != 0) {
      AbsorbOwnEvents(record);
      SlotCachePinSetInner(&record, 0, 1, init->userPin, init->userPinLen);
    }
    return 0u;
  });
}

QE_API u32 SlotGetCosFeatures(u32 slot, BlkCosFeaturesTag *features) {
  if (features == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &) -> u32 {
    BlkTokenCfgTag *cfg = nullptr;
    if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
    const u8 *bytes = reinterpret_cast<const u8 *>(cfg);
    // The merged configuration holds the four lists, then the feature bytes and word, then the capability.
    constexpr size_t kFeatures = offsetof(BlkTokenCfgTag, productWord);
    std::memcpy(features->hashList1, cfg->hashList1, sizeof cfg->hashList1);
    std::memcpy(features->hashList2, cfg->hashList2, sizeof cfg->hashList2);
    std::memcpy(features->hashList4, cfg->hashList4, sizeof cfg->hashList4);
    std::memcpy(features->featureBytes, bytes + kFeatures, sizeof features->featureBytes);
    std::memcpy(&features->featureWord, bytes + kFeatures + 8, sizeof features->featureWord);
    if (features->version != 0) {
      std::memcpy(features->hashList3, cfg->hashList3, sizeof cfg->hashList3);
      features->capability = bytes[kFeatures + 12];
    }
    return 0u;
  });
}
