// Transactions: every slot operation runs under the slot's lock (the device layer's named mutex, shared by
// all processes and recursive for its owner thread) on the stored slot record. The outermost begin of a
// process collects the events other processes caused on the token.
#include <algorithm>

#include "common/runtime/qe_result.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_record.h"
#include "token/shared/slot_result.h"
#include "token/driver/drv_api.h"

namespace qe::slot {

namespace {

// The card families wait this long for a confirmation whose time-out is not configured.
constexpr u32 kUnconfiguredConfirmSeconds = 300;
// No configured time-out stretches the bound beyond a day.
constexpr u32 kLongestConfirmSeconds = 86400;

u32 LongestConfirmSeconds() {
  u32 longest = kUnconfiguredConfirmSeconds;
  const BlkPlatParamTag *cfg = nullptr;
  if (GetPlatParam(&cfg) != 0) return longest;
  for (const BlkConfirmParamTag &c : cfg->confirm) longest = std::max(longest, c.timeoutSeconds);
  for (const BlkConfirmParamTag &c : cfg->fpConfirm) longest = std::max(longest, c.timeoutSeconds);
  return std::min(longest, kLongestConfirmSeconds);
}

}  // namespace

u32 BoundedLockWait(u32 timeoutMs) {
  if (timeoutMs != kWaitForever) return timeoutMs;
  return kSlotLockBoundMs + LongestConfirmSeconds() * 1000;
}

u32 StoredRecord(u32 slot, BlkSlotRecordTag **record) {
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_SLOT_RECORD, &p, &len); rc != 0) return rc;
  if (p == nullptr || len < sizeof(BlkSlotRecordTag)) return SLOT_ERR_NO_TOKEN;
  *record = static_cast<BlkSlotRecordTag *>(p);
  return 0;
}

u32 PeekEvents(BlkSlotRecordTag *record, u32 sleepOnly, u32 *bits) {
  *bits = 0;
  if (record->funList.PeekEvent == nullptr) return 0;
  return record->funList.PeekEvent(record->slot, sleepOnly, bits);
}

}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotTransactionBeginEx(u32 slot, u32 peekEvents, BlkSlotRecordTag **record, u32 timeoutMs) {
  if (record == nullptr) return SLOT_ERR_INVALID_ARG;
  *record = nullptr;
  if (slot < 1 || slot > kSlotMax) return SLOT_ERR_NO_TOKEN;
  if (DrvLock(slot, BoundedLockWait(timeoutMs)) != 0) return SLOT_ERR_NO_TOKEN;
  BlkSlotRecordTag *stored = nullptr;
  if (StoredRecord(slot, &stored) != 0) {
    DrvUnlock(slot);
    return SLOT_ERR_NO_TOKEN;
  }
  if (peekEvents == 1 && stored->nesting == 0) {
    u32 bits = 0;
    if (u32 rc = PeekEvents(stored, 0, &bits); rc != 0) {
      DrvUnlock(slot);
      return rc;
    }
    if (bits != 0) {
      stored->pendingEvents |= bits;
      if (stored->funList.HandleEvent != nullptr) stored->funList.HandleEvent(slot, bits);
    }
  }
  ++stored->nesting;
  *record = stored;
  return 0;
}

QE_API u32 SlotTransactionBegin(u32 slot, BlkSlotRecordTag **record) {
  return SlotTransactionBeginEx(slot, 1, record, kWaitForever);
}

QE_API u32 SlotTransactionEnd(BlkSlotRecordTag *record) {
  if (record == nullptr) return 0;
  if (record->funList.UpdateState != nullptr) record->funList.UpdateState(record->slot);
  if (record->nesting != 0) {
    --record->nesting;
    DrvUnlock(record->slot);
  }
  return 0;
}

QE_API u32 SlotLock(u32 slot) { return SlotLockTimeout(slot, kWaitForever); }

QE_API u32 SlotLockTimeout(u32 slot, u32 timeoutMs) {
  BlkSlotRecordTag *record = nullptr;
  return SlotTransactionBeginEx(slot, 1, &record, timeoutMs);
}

QE_API u32 SlotUnlock(u32 slot) {
  if (slot < 1 || slot > kSlotMax) return SLOT_ERR_NO_TOKEN;
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = StoredRecord(slot, &record); rc != 0) return rc;
  return SlotTransactionEnd(record);
}
