// The device layer's per-process state and the helpers its functions share.
#pragma once

#include "common/runtime/qe_result.h"
#include "token/driver/device_table.h"
#include "token/driver/drv_api.h"

namespace qe::drv {

// Transport kinds in the order DrvInit starts them, with their flag bits.
struct KindBit {
  u32 kind;
  u32 flag;
};
constexpr KindBit kKinds[] = {{1, 1u << 0}, {2, 1u << 1}, {4, 1u << 2}, {128, 1u << 7}, {256, 1u << 8}};
constexpr u32 kSkipSessionTest = 1u << 24;
constexpr u32 kRemovalByCheckDev = 1u << 25;

inline BlkDrvGlobalTag &Global() { return g_blkDrvGlobal; }
bool Initialised();

// This process's state of a slot numbered 1..32; null outside that range.
BlkDrvSlotTag *SlotState(u32 slot);
// The shared record of a slot numbered 1..32; null without a table.
DeviceRecord *SharedRecord(u32 slot);
// True when this process counts itself among the users of the slot's shared record.
bool &Joined(u32 index);

// Holds the device table's lock (recursive for the owning thread).
class TableLock {
 public:
  TableLock();
  ~TableLock();
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;
  u32 Result() const { return rc_; }

 private:
  u32 rc_;
};

// Ends this process's connection to a slot: transport Disconnect (handle 0 is not passed on), handle
// cleared, secure-messaging state wiped, this process counted out of the shared record. Disconnect's result.
u32 DisconnectSlot(u32 slot);

// Slots found gone or new that the caller of DrvDetectChange has not been told of yet (bit i = slot i + 1).
struct PendingChanges {
  u32 removed = 0;
  u32 added = 0;
};
PendingChanges &Pending();

void WipeSmContext(BlkSmContextTag &sm);

// The operations a test put in place of a transport kind's, or null.
const BlkDrvProtocolFuncTag *ProtocolOverride(u32 kind);

}  // namespace qe::drv
