// The slot record: one per connected token and process, stored in the device layer as the slot's record
// property (DRV_PARAM_SLOT_RECORD) and used in place through the pointer DrvGet hands out.
#pragma once

#include <cstddef>

#include "common/runtime/qe_list.h"
#include "token/funclist/connect_info.h"
#include "token/funclist/token_funclist.h"

struct BlkSlotRecordTag {
  u32 slot;                        // 1..32
  alignas(8) u8 magic[8];          // random, none of them 0, drawn anew at every connect
  u32 tokenType;                   // EnTokenType
  u32 nesting;                     // open transactions on this slot in this process
  u32 pendingEvents;               // collected by transaction starts, handed out by SlotGetEvent
  BlkTokenConnectInfoTag connect;  // as the family's Connect reported it
  BlkListTag *hashList;            // the slot's open hash handles
  BlkTokenFunListTag funList;      // the operations of the token's family
};
static_assert(sizeof(void *) != 8 || sizeof(BlkSlotRecordTag) == 1176);
static_assert(offsetof(BlkSlotRecordTag, magic) == 8 && offsetof(BlkSlotRecordTag, tokenType) == 16);
static_assert(offsetof(BlkSlotRecordTag, nesting) == 20 && offsetof(BlkSlotRecordTag, pendingEvents) == 24);
static_assert(offsetof(BlkSlotRecordTag, connect) == 28);
static_assert(sizeof(void *) != 8 || offsetof(BlkSlotRecordTag, hashList) == 144);
static_assert(sizeof(void *) != 8 || offsetof(BlkSlotRecordTag, funList) == 152);

// Slot event bits as the event routines receive them, one at a time.
enum : u32 {
  SLOT_EVENT_ARRIVED = 0x1,
  SLOT_EVENT_REMOVED = 0x2,
  SLOT_EVENT_SLEEP_RESUME = 0x4,
  SLOT_EVENT_INITIALISED = 0x8,
  SLOT_EVENT_INFO_CHANGED = 0x10,
};

constexpr u32 kSlotMax = 32;
// "Without limit" waits for a slot lock are bounded (a lock held longer answers 0xE0603000): this long for
// the commands of an operation, plus the longest confirmation on the token the configuration allows.
constexpr u32 kSlotLockBoundMs = 60000;
constexpr u32 kWaitForever = 0xFFFFFFFF;

// Library-internal interface of the slot record, the transactions and the events.
QE_API u32 SlotTransactionBeginEx(u32 slot, u32 peekEvents, BlkSlotRecordTag **record, u32 timeoutMs);
QE_API u32 SlotTransactionBegin(u32 slot, BlkSlotRecordTag **record);
QE_API u32 SlotTransactionEnd(BlkSlotRecordTag *record);
QE_API u32 HandleSlotEventRemove(u32 slot, u32 notify, u32 removed);
QE_API u32 TokenGetFunList(u32 tokenType, BlkTokenFunListTag *list);
QE_API u32 SlotUiGetAppConfig(u32 slot, u32 app, u32 operation, BlkUiConfigTag *cfg);
QE_API u32 SlotUiGetDevConfig(u32 slot, u32 operation, BlkUiConfigTag *cfg);

namespace qe::slot {

// Calls every registered event routine in index order with (slot, event).
void NotifyRoutines(u32 slot, u32 event);
// The token information (version 2, 588 bytes) of the slot's token, in a transaction of its own.
u32 ReadTokenInfo(u32 slot, BlkTokenInfoTag *info);
// Forgets the time of the last device detection, so the next SlotList detects again.
void ResetDetectTime();
// The bound applied to a slot-lock wait: "without limit" becomes kSlotLockBoundMs plus the longest
// confirmation on the token that the product configuration allows, so a second caller waits out a holder
// that waits for the user's button or finger. A holder that dies releases the lock at once (the kernel frees
// it), so only a living holder is waited for.
u32 BoundedLockWait(u32 timeoutMs);

}  // namespace qe::slot
