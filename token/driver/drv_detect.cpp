// Finding devices: the listing callbacks that give each device its slot, DrvDetectChange, DrvList,
// DrvCheckDevice and DrvDisconnect.
#include <strings.h>

#include <cstring>

#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/size_query.h"
#include "token/driver/drv_state.h"

using namespace qe::drv;

namespace {

// Either half of an entry may be FFFF, which stands for any value there. Entry 0x3C71FFFF accepts
// 0x3C71B00A: the upper half is equal and the lower half is open.
bool Matches(u32 entry, u32 vidPid) {
  u32 ev = entry >> 16, ep = entry & 0xFFFF;
  return (ev == 0xFFFF || ev == (vidPid >> 16)) && (ep == 0xFFFF || ep == (vidPid & 0xFFFF));
}

// An empty list matches nothing, so an empty include list shuts out every device of its kind while
// an empty exclude list shuts out none. The count is capped at 32 again here before it is used as
// a loop bound.
bool AnyMatch(const BlkVidPidTag &list, u32 vidPid) {
  u32 n = list.count <= 32 ? list.count : 32;
  for (u32 i = 0; i < n; ++i)
    if (Matches(list.entries[i], vidPid)) return true;
  return false;
}

// Only kinds 1, 2 and 4 have include and exclude lists; -1 sends a kind to the separate test in
// ListCallbackCheckDevice.
int ListIndex(u32 kind) { return kind == 1 ? 0 : kind == 2 ? 1 : kind == 4 ? 2 : -1; }

// Case is ignored, so one device listed with different letter case keeps its record.
bool SamePath(const DeviceRecord &r, const char *path) {
  return RecordIsValid(r) && strncasecmp(r.path, path, kPathRoom) == 0;
}

// A slot counts as connected only with both handle and mutex, the state ConnectSlot leaves on
// success.
bool ConnectedHere(const BlkDrvSlotTag &s) { return s.connection != 0 && s.mutex != nullptr; }

// A present record is in use while this process or another living one uses it; one whose users all ended
// without leaving it is free again.
bool InUse(u32 index, const DeviceRecord &r) {
  return RecordPresent(r) && (Joined(index) || RecordUsedElsewhere(Global().table, index));
}

// Slots count from 1 and bits from 0: slot 1 is bit 0, slot 32 is bit 31. Slot 0 must not be
// passed, as the shift count would wrap.
u32 Bit(u32 slot) { return 1u << (slot - 1); }

// Removal of a slot this process knew: an arrival not yet handed out is simply withdrawn.
void NoteRemoved(u32 slot) {
  PendingChanges &p = Pending();
  if (p.added & Bit(slot))
    p.added &= ~Bit(slot);
  else
    p.removed |= Bit(slot);
}

// Slots come out in ascending order: mask 0x5 gives 1, 3 and the count 2.
u32 MaskToList(u32 mask, u32 (&ids)[kDrvSlotCount]) {
  u32 n = 0;
  for (u32 slot = 1; slot <= kDrvSlotCount; ++slot)
    if (mask & Bit(slot)) ids[n++] = slot;
  return n;
}

// Connects this process to the device of a record and counts it in; false when the device could not be
// connected or its slot mutex made.
bool ConnectSlot(u32 slot, const DeviceRecord &r, u32 tokenType) {
  BlkDrvSlotTag &s = Global().slots[slot - 1];
  BlkDrvProtocolFuncTag t;
  if (GetProtocolFunc(r.kind, &t) != 0) return false;
  // A connection this process already holds is kept, with its token type; only a missing one is
  // made.
  if (s.connection == 0) {
    u64 handle = 0;
    if (t.Connect(r.path, tokenType, &handle) != 0 || handle == 0) return false;
    s.connection = handle;
    s.tokenType = tokenType;
  }
  if (s.mutex == nullptr) {
    char name[64];
    SlotMutexName(Global().config.configId, slot - 1, name);
    // Without its mutex the slot would be half connected, so the connection is closed again, even
    // one that was open before this call.
    if (QeMutexCreate(name, &s.mutex) != 0) {
      s.mutex = nullptr;
      t.Disconnect(s.connection);
      s.connection = 0;
      return false;
    }
  }
  return true;
}

}  // namespace

// Answers 1 when the stamp moved from one known value to another: 5 then 9 is a wake, 0 then 9 is
// only the first reading. A present value of 1 never counts as a wake. The new value is stored in
// each case.
QE_API u32 OsCheckSleepResume(u64 now, u64 *stamp) {
  if (stamp == nullptr) return 0;
  u32 slept = *stamp != now && *stamp != 0 && now != 1 ? 1 : 0;
  *stamp = now;
  return slept;
}

QE_API u64 OsGetLastWakeTime() { return 1; }

QE_API u32 ListAndConnectDevices(u32 *added, u32 *count) {
  // The list travels through each transport's List as the context pointer, and
  // ListCallbackInsertDevice appends the slots it connected. One list serves all enabled
  // transports.
  BlkDrvSlotListTag list{};
  for (const KindBit &k : kKinds) {
    if ((Global().config.transportFlags & k.flag) == 0) continue;
    BlkDrvProtocolFuncTag t;
    if (u32 rc = GetProtocolFunc(k.kind, &t); rc != 0) return rc;
    t.List(ListCallbackCheckDevice, ListCallbackInsertDevice, &list);
  }
  return QeGetReturnCount(list.ids, list.count, added, count, 4);
}

// Answers 0 for a device to take and DRV_ERR_SKIP for one to pass over, which is also the answer
// when the table cannot be locked or read.
QE_API u32 ListCallbackCheckDevice(const char *path, u32 vidPid, u32 kind) {
  if (path == nullptr) return DRV_ERR_SKIP;
  const BlkDriverConfigTag &cfg = Global().config;
  if (int i = ListIndex(kind); i >= 0) {
    // The exclude list wins: a device named in both lists is skipped.
    if (!AnyMatch(cfg.include[i], vidPid) || AnyMatch(cfg.exclude[i], vidPid)) return DRV_ERR_SKIP;
  } else if (!(kind == 128 && vidPid == 0x1234ABCD) && kind != 256) {
    return DRV_ERR_SKIP;
  }
  TableLock lock;
  if (lock.Result() != 0) return DRV_ERR_SKIP;
  for (u32 i = 0; i < kDrvSlotCount; ++i) {
    const DeviceRecord *r = GetShmViaIndex(i);
    if (r == nullptr) return DRV_ERR_SKIP;
    // Only a connection of this process makes a device old news. One that another process has
    // connected still passes, so that this process can join its record.
    if (SamePath(*r, path) && Global().slots[i].connection != 0) return DRV_ERR_SKIP;
  }
  return 0;
}

QE_API u32 ListCallbackInsertDevice(const char *path, const char *secondName, u32 vidPid, u32 kind,
                                    void *context) {
  auto *list = static_cast<BlkDrvSlotListTag *>(context);
  // Only a missing context is an error. A device that cannot be taken for other reasons is
  // answered with 0 and left out of the list.
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  if (path == nullptr) return 0;
  TableLock lock;
  DeviceRecord *records = GetShmViaIndex(0);  // the table's records, 32 in a row
  if (lock.Result() != 0 || records == nullptr) return 0;
  // A record of the same kind and path wins over a free one, so processes sharing the table use
  // one slot number per device. With record 0 in use, 1 free and 2 matching, the loop ends with
  // free = 1 and found = 2, and the device gets slot 3.
  int found = -1, free = -1;
  for (u32 i = 0; i < kDrvSlotCount && found < 0; ++i) {
    if (records[i].kind == kind && SamePath(records[i], path))
      found = static_cast<int>(i);
    else if (free < 0 && !InUse(i, records[i]))
      free = static_cast<int>(i);
  }
  if (found < 0) {
    if (free < 0) return 0;  // all 32 records in use: the device is not taken
    DeviceRecord &r = records[free];
    // The record is zeroed first, so nothing of its former device remains and the shortened copies
    // below stay terminated.
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.path, path, kPathRoom - 1);
    if (secondName != nullptr && secondName[0] != '\0') std::strncpy(r.secondName, secondName, kPathRoom - 1);
    r.kind = kind;
    r.vidPid = vidPid;
    found = free;
  }
  u32 slot = static_cast<u32>(found) + 1;
  DeviceRecord &r = records[found];
  BlkDrvSlotTag &s = Global().slots[found];
  s.slot = slot;
  bool taken = ConnectSlot(slot, r, GetTokenTypeViaVidPid(vidPid));
  // A process counts itself into a record once, however often the device is listed. If joining
  // fails, the fresh connection is dropped, since a connected slot must also be counted.
  if (taken && !Joined(found)) {
    Joined(found) = RecordJoin(Global().table, static_cast<u32>(found), r);
    if (!Joined(found)) DisconnectSlot(slot);
    taken = Joined(found);
  }
  // The record is marked present and the slot listed only after both connecting and joining
  // succeeded, so a listed slot is usable at once.
  if (taken) {
    r.flags |= kRecordPresent | kRecordConnected;
    s.wakeStamp = 1;
    if (list->count < kDrvSlotCount) list->ids[list->count++] = slot;
  } else {
    // The record is left to the processes that still use it; a record nobody uses becomes free again.
    if (!Joined(found) && !RecordUsedElsewhere(Global().table, static_cast<u32>(found)))
      r.flags &= ~(kRecordPresent | kRecordConnected);
    s.wakeStamp = 0;
    s.slot = 0;
    s.tokenType = 0;
  }
  return 0;
}

// Looks for removals first, then for arrivals, under one table lock that the listing callbacks
// take again. The order matters: a token replugged at the same path must lose its old connection
// before ListCallbackCheckDevice accepts it. Its slot then appears in both lists.
QE_API u32 DrvDetectChange(u32 *removed, u32 *removedCount, u32 *added, u32 *addedCount) {
  if (!Initialised()) return DRV_ERR_NO_MANAGER;
  if (removedCount == nullptr || addedCount == nullptr) return QE_ERR_INVALID_PARAM;
  TableLock lock;
  if (lock.Result() != 0) return lock.Result();
  const u32 flags = Global().config.transportFlags;
  // Outside the active session every connected slot is treated as gone and nothing new is listed,
  // unless the configuration skips this test.
  bool inSession = (flags & kSkipSessionTest) != 0 || QeOsProcRunInActiveSession() != 0;
  for (u32 slot = 1; slot <= kDrvSlotCount; ++slot) {
    BlkDrvSlotTag &s = Global().slots[slot - 1];
    if (!ConnectedHere(s)) continue;
    bool gone = !inSession;
    if (!gone) {
      BlkDrvProtocolFuncTag t;
      const DeviceRecord *r = SharedRecord(slot);
      // A slot is gone when its record or transport cannot be found or the transport no longer
      // confirms the handle.
      gone = r == nullptr || GetProtocolFunc(r->kind, &t) != 0 || t.CheckDev(s.connection) != 0;
    }
    if (gone) {
      DisconnectSlot(slot);
      NoteRemoved(slot);
    } else if ((flags & kRemovalByCheckDev) == 0 && OsCheckSleepResume(OsGetLastWakeTime(), &s.wakeStamp)) {
      s.sm.flags = 0;  // the token lost its session while the system slept
    }
  }
  if (inSession) {
    u32 connected[kDrvSlotCount], n = kDrvSlotCount;
    // A failed listing ends the call, but removals noted above stay pending for the next one.
    if (u32 rc = ListAndConnectDevices(connected, &n); rc != 0) return rc;
    for (u32 i = 0; i < n; ++i) Pending().added |= Bit(connected[i]);
  }
  // Changes are handed out only when both lists fit; otherwise they wait for the next call, so no arrival
  // or removal is lost to a short buffer.
  u32 removedIds[kDrvSlotCount], addedIds[kDrvSlotCount];
  u32 nRemoved = MaskToList(Pending().removed, removedIds);
  u32 nAdded = MaskToList(Pending().added, addedIds);
  u32 rc = QeGetReturnCount(removedIds, nRemoved, removed, removedCount, 4);
  u32 rc2 = QeGetReturnCount(addedIds, nAdded, added, addedCount, 4);
  if (rc != 0 || rc2 != 0) return rc != 0 ? rc : rc2;
  // Passing null for either list keeps the changes pending, so a caller can ask for the counts
  // first and fetch the slots with a second call.
  if (removed != nullptr && added != nullptr) Pending() = PendingChanges{};
  return 0;
}

// The caller's array must have room for 32 numbers, because *count is only written, never read as
// a capacity.
QE_API u32 DrvList(u32 mode, u32 *ids, u32 *count) {
  if (!Initialised()) return DRV_ERR_NO_MANAGER;
  if (ids == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  TableLock lock;
  if (lock.Result() != 0) return lock.Result();
  u32 n = 0;
  for (u32 slot = 1; slot <= kDrvSlotCount; ++slot) {
    // Mode 1 keeps the slots whose device is present and connected in this process; any other mode
    // lists all 32 numbers.
    if (mode == 1) {
      const DeviceRecord *r = SharedRecord(slot);
      if (r == nullptr || !RecordPresent(*r) || !ConnectedHere(Global().slots[slot - 1])) continue;
    }
    ids[n++] = slot;
  }
  *count = n;
  return 0;
}

// The state starts as 8 and becomes 1 only when the transport confirms the device. An empty or
// out-of-range slot is no error: the result is 0 with state 8.
QE_API u32 DrvCheckDevice(u32 slot, u32 *state) {
  if (!Initialised()) return DRV_ERR_NO_MANAGER;
  if (state == nullptr) return DRV_ERR_PARAM;
  *state = 8;
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr || s->connection == 0) return 0;
  TableLock lock;
  if (lock.Result() != 0) return lock.Result();
  const DeviceRecord *r = SharedRecord(slot);
  BlkDrvProtocolFuncTag t;
  if (r != nullptr && GetProtocolFunc(r->kind, &t) == 0 && t.CheckDev(s->connection) == 0) *state = 1;
  return 0;
}

// Nothing is noted in the pending changes, so DrvDetectChange does not report this as a removal.
// If the device is still listed, the next detection connects it again and reports it as added.
QE_API u32 DrvDisconnect(u32 slot) {
  if (SlotState(slot) == nullptr) return DRV_ERR_BAD_SLOT;
  TableLock lock;
  return DisconnectSlot(slot);
}
