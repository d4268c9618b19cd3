/*
 * Holds the device layer's state and resolves slot numbers to it. Each slot has two halves: a
 * process-local one with handle, mutex and session, and a record in the shared table that other
 * processes see too. Lookups go through GetTokenViaSlotId, which checks the range once for both.
 * The record's kind then selects the transport functions through GetProtocolFunc. The shared half
 * exists only while the table is open, so callers must expect a null record.
 */
#include "token/driver/drv_state.h"

#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/shared_memory.h"
#include "token/usb/usb_transports.h"

extern "C" {
// Static storage starts zeroed, which means not initialised, no table and no connected slots.
__attribute__((visibility("default"))) BlkDrvGlobalTag g_blkDrvGlobal;
}

namespace qe::drv {

namespace {

// Indexed from 0, unlike the slot numbers: slot 1 is entry 0.
bool gs_joined[kDrvSlotCount];
PendingChanges gs_pending;
// The kind itself is the index, so entries 0 and 3 stay empty.
const BlkDrvProtocolFuncTag *gs_override[5];  // by transport kind 1, 2, 4

u32 OverrideIndex(u32 kind) { return kind == 1 || kind == 2 || kind == 4 ? kind : 0; }

}  // namespace

bool Initialised() { return (Global().flags & 1u) != 0; }

BlkDrvSlotTag *SlotState(u32 slot) {
  BlkDrvSlotTag *token = nullptr;
  return GetTokenViaSlotId(slot, &token, nullptr) == 0 ? token : nullptr;
}

DeviceRecord *SharedRecord(u32 slot) {
  DeviceRecord *record = nullptr;
  return GetTokenViaSlotId(slot, nullptr, &record) == 0 ? record : nullptr;
}

bool &Joined(u32 index) { return gs_joined[index]; }

PendingChanges &Pending() { return gs_pending; }

// Without a table nothing is locked and the result is an error, which users must check before
// touching records.
TableLock::TableLock() : rc_(Global().table == nullptr ? QE_ERR_INVALID_PARAM : QeShareMemLock(Global().table)) {}

// Unlocks only what was locked. The table pointer is read again here, so it must not change while
// a lock object lives.
TableLock::~TableLock() {
  if (rc_ == 0) QeShareMemUnlock(Global().table);
}

void WipeSmContext(BlkSmContextTag &sm) { QeMemSafeClear(&sm, sizeof sm); }

// The local state is cleared even when the transport fails, so the handle is never used again; the
// failure is still returned. The slot mutex is left in place for a later connection.
u32 DisconnectSlot(u32 slot) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  u32 rc = 0;
  DeviceRecord *record = SharedRecord(slot);
  if (s->connection != 0) {
    BlkDrvProtocolFuncTag t;
    // Kind 0 names no transport, so a connection without a record ends with an error but is still
    // cleared.
    u32 kind = record != nullptr ? record->kind : 0;
    rc = GetProtocolFunc(kind, &t);
    if (rc == 0) rc = t.Disconnect(s->connection);
  }
  s->connection = 0;
  WipeSmContext(s->sm);
  // The process is counted out only if it was counted in, so a second disconnect cannot lower the
  // user count twice.
  if (Joined(slot - 1) && record != nullptr) RecordLeave(Global().table, slot - 1, *record);
  Joined(slot - 1) = false;
  return rc;
}

void OverrideProtocolForTesting(u32 kind, const BlkDrvProtocolFuncTag *table) {
  // Only the pointer is kept, so the table must outlive its use. Null restores the normal
  // transport, and other kinds are ignored.
  if (u32 i = OverrideIndex(kind); i != 0) gs_override[i] = table;
}

const BlkDrvProtocolFuncTag *ProtocolOverride(u32 kind) {
  u32 i = OverrideIndex(kind);
  return i != 0 ? gs_override[i] : nullptr;
}

}  // namespace qe::drv

using namespace qe::drv;

QE_API DeviceRecord *GetShmViaIndex(u32 index) {
  DeviceRecord *records = Records(Global().table);
  return records != nullptr && index < kDrvSlotCount ? &records[index] : nullptr;
}

// Either output may be null when the caller needs just one half. Success does not promise a
// record: without a table it is null.
QE_API u32 GetTokenViaSlotId(u32 slot, BlkDrvSlotTag **token, DeviceRecord **record) {
  if (slot < 1 || slot > kDrvSlotCount) return DRV_ERR_BAD_SLOT;
  if (token != nullptr) *token = &Global().slots[slot - 1];
  if (record != nullptr) *record = GetShmViaIndex(slot - 1);
  return 0;
}

// Clears the table first, so a failed lookup leaves null functions rather than old ones. An
// override is used before the built-in transports.
QE_API u32 GetProtocolFunc(u32 kind, BlkDrvProtocolFuncTag *table) {
  if (table == nullptr) return DRV_ERR_PARAM;
  std::memset(table, 0, sizeof *table);
  if (const BlkDrvProtocolFuncTag *o = ProtocolOverride(kind); o != nullptr) {
    *table = *o;
    return 0;
  }
  switch (kind) {
    case DRV_TRANSPORT_HID:
      *table = {DrvHidInit, DrvHidFinal, DrvHidList, DrvHidConnect, nullptr, DrvHidCheckDev, DrvHidDisconnect,
                DrvHidSendApdu, DrvHidReset};
      return 0;
    case DRV_TRANSPORT_CCID:
      *table = {DrvPcscInit, DrvPcscFinal, DrvPcscList, DrvPcscConnect, nullptr, DrvPcscCheckDev,
                DrvPcscDisconnect, DrvPcscSendApdu, DrvPcscReset};
      return 0;
    case DRV_TRANSPORT_SCSI:
      *table = {DrvScsiInit, DrvScsiFinal, DrvScsiList, DrvScsiConnect, nullptr, DrvScsiCheckDev,
                DrvScsiDisconnect, DrvScsiSendApdu, DrvScsiReset};
      return 0;
    default:
      return DRV_ERR_PARAM;
  }
}
