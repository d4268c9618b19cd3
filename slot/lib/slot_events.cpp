// Event routines (index 1..8 as callers number them) and the hand-out of a token's pending events.
#include <atomic>

#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_record.h"
#include "token/shared/slot_result.h"

namespace qe::slot {

u32 PeekEvents(BlkSlotRecordTag *record, u32 sleepOnly, u32 *bits);

namespace {

constexpr u32 kRoutineCount = 8;
// Routines may be registered while other threads list slots, so every entry is an atomic.
std::atomic<PFN_SlotEventRoutine> gs_pfnSlotEventRoutine[kRoutineCount];

// The order in which the change bits of one hand-out reach the routines.
constexpr u32 kChangeOrder[] = {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200};

void Deliver(PFN_SlotEventRoutine routine, u32 slot, u32 events) {
  if ((events & SLOT_EVENT_REMOVED) != 0) routine(slot, SLOT_EVENT_REMOVED);
  if ((events & SLOT_EVENT_ARRIVED) != 0) routine(slot, SLOT_EVENT_ARRIVED);
  if ((events & (SLOT_EVENT_REMOVED | SLOT_EVENT_ARRIVED)) != 0) return;
  for (u32 bit : kChangeOrder)
    if ((events & bit) != 0) routine(slot, bit);
}

}  // namespace

void NotifyRoutines(u32 slot, u32 event) {
  for (auto &entry : gs_pfnSlotEventRoutine)
    if (PFN_SlotEventRoutine routine = entry.load(); routine != nullptr) routine(slot, event);
}

}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotRegDevEventCallback(u32 index, u32 enable, PFN_SlotEventRoutine routine) {
  if (index == 0 || index > kRoutineCount) return SLOT_ERR_INVALID_ARG;
  gs_pfnSlotEventRoutine[index - 1].store(enable != 0 ? routine : nullptr);
  return 0;
}

QE_API u32 SlotGetEvent(u32 slot, u32 *events) {
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = SlotTransactionBeginEx(slot, 0, &record, kWaitForever); rc != 0) return rc;
  u32 bits = 0;
  if (u32 rc = PeekEvents(record, 0, &bits); rc != 0) {
    SlotTransactionEnd(record);
    return rc;
  }
  if (bits != 0) {
    // The peek has moved this process's copies of the counters on: the bits are kept even when the family
    // cannot refresh its state now, or they would be lost for good.
    record->pendingEvents |= bits;
    if (record->funList.HandleEvent != nullptr)
      if (u32 rc = record->funList.HandleEvent(slot, bits); rc != 0) {
        SlotTransactionEnd(record);
        return rc;
      }
  }
  const u32 handedOut = record->pendingEvents;
  if (events != nullptr) *events = handedOut;
  record->pendingEvents = 0;
  SlotTransactionEnd(record);
  if (handedOut != 0)
    for (auto &entry : gs_pfnSlotEventRoutine)
      if (PFN_SlotEventRoutine routine = entry.load(); routine != nullptr) Deliver(routine, slot, handedOut);
  return 0;
}
