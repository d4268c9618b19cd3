// Running one slot operation in a transaction on the slot (or the low byte of a handle).
#pragma once

#include "common/runtime/qe_result.h"
#include "slot/lib/slot_record.h"

namespace qe::slot {

// The parts of application and container handles: slot id, application index, container index.
inline u32 SlotOf(u32 handle) { return handle & 0xFF; }
inline u32 AppOf(u32 handle) { return (handle >> 8) & 0xFF; }
inline u32 CntOf(u32 handle) { return handle >> 16; }

// Opens the transaction on a slot id (a handle's SlotOf), runs op(record) and closes the transaction; the
// transaction's failure or op's result.
template <typename Op>
u32 InTransaction(u32 slot, Op &&op) {
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = SlotTransactionBegin(slot, &record); rc != 0) return rc;
  const u32 rc = op(*record);
  SlotTransactionEnd(record);
  return rc;
}

// Calls one operation of the token function list; a family without it answers 0xE0600003.
template <typename Fn, typename... Args>
u32 CallFamily(Fn fn, Args... args) {
  return fn == nullptr ? static_cast<u32>(QE_ERR_INVALID_DATA) : fn(args...);
}

// Hands out `len` bytes (or elements) of a token answer into a caller's buffer whose room is the in-value of
// *outLen: a null buffer receives only the length; a buffer with less room gets 0xE060300C and the needed length.
u32 HandOutWithRoom(const void *src, u32 len, void *out, u32 *outLen, u32 elementSize);

}  // namespace qe::slot
