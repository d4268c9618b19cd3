/*
 * Names, checks and tracks the records of the shared device table. A record's flags are visible to
 * other processes, while per-index user marks decide when its present and connected bits may be
 * cleared.
 */
#include "token/driver/device_table.h"

#include <cstdio>
#include <cstring>

#include "common/runtime/shared_memory.h"
#include "token/usb/drv_transport.h"

namespace qe::drv {

void TableName(u32 configId, char (&out)[64]) {
  std::snprintf(out, sizeof out, "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", configId);
}

void SlotMutexName(u32 configId, u32 index, char (&out)[64]) {
  // Configuration 1 with index 3 gives "QeDevMutex_00000001_03".
  std::snprintf(out, sizeof out, "QeDevMutex_%08X_%02u", configId, index);
}

DeviceRecord *Records(BlkShmTag *table) {
  void *data = nullptr;
  u32 size = 0;
  // A mapping below 65,920 bytes is refused, since indexing up to record 31 would run past its
  // end.
  if (table == nullptr || QeShareMemGetData(table, &data) != 0 || QeShareMemGetSize(table, &size) != 0 ||
      size < kTableSize)
    return nullptr;
  return static_cast<DeviceRecord *>(data);
}

bool RecordIsValid(const DeviceRecord &r) {
  bool kindOk = r.kind == DRV_TRANSPORT_HID || r.kind == DRV_TRANSPORT_CCID || r.kind == DRV_TRANSPORT_SCSI;
  // The search is bounded by the field, so a path filling all 1,024 bytes without a zero is
  // rejected rather than read beyond.
  return kindOk && memchr(r.path, 0, kPathRoom) != nullptr && memchr(r.secondName, 0, kPathRoom) != nullptr;
}

bool RecordPresent(const DeviceRecord &r) { return (r.flags & kRecordPresent) != 0 && RecordIsValid(r); }

bool RecordJoin(BlkShmTag *table, u32 index, DeviceRecord &r) {
  // The mark comes first: if it cannot be set, the flags stay unchanged.
  if (!qe::ipc::ShmSetUserMark(table, index, true)) return false;
  r.flags |= kRecordPresent | kRecordConnected;
  return true;
}

void RecordLeave(BlkShmTag *table, u32 index, DeviceRecord &r) {
  qe::ipc::ShmSetUserMark(table, index, false);
  // Checked after this process's own mark is dropped. The ENVELOPE bit survives: flags 7 become 4.
  if (!RecordUsedElsewhere(table, index)) r.flags &= ~(kRecordPresent | kRecordConnected);
}

bool RecordUsedElsewhere(BlkShmTag *table, u32 index) { return qe::ipc::ShmOtherUsers(table, index) != 0; }

}  // namespace qe::drv
