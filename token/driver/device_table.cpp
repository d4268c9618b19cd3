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
  std::snprintf(out, sizeof out, "QeDevMutex_%08X_%02u", configId, index);
}

DeviceRecord *Records(BlkShmTag *table) {
  void *data = nullptr;
  u32 size = 0;
  if (table == nullptr || QeShareMemGetData(table, &data) != 0 || QeShareMemGetSize(table, &size) != 0 ||
      size < kTableSize)
    return nullptr;
  return static_cast<DeviceRecord *>(data);
}

bool RecordIsValid(const DeviceRecord &r) {
  bool kindOk = r.kind == DRV_TRANSPORT_HID || r.kind == DRV_TRANSPORT_CCID || r.kind == DRV_TRANSPORT_SCSI;
  return kindOk && memchr(r.path, 0, kPathRoom) != nullptr && memchr(r.secondName, 0, kPathRoom) != nullptr;
}

bool RecordPresent(const DeviceRecord &r) { return (r.flags & kRecordPresent) != 0 && RecordIsValid(r); }

u32 RecordUsers(const DeviceRecord &r) { return (r.flags & kUserMask) >> kUserShift; }

void RecordJoin(DeviceRecord &r) {
  u32 users = RecordUsers(r);
  if (users < 0xFF) ++users;
  r.flags = (r.flags & ~kUserMask) | (users << kUserShift) | kRecordPresent | kRecordConnected;
}

void RecordLeave(DeviceRecord &r) {
  u32 users = RecordUsers(r);
  if (users > 0) --users;
  r.flags = (r.flags & ~kUserMask) | (users << kUserShift);
  if (users == 0) r.flags &= ~(kRecordPresent | kRecordConnected);
}

}  // namespace qe::drv
