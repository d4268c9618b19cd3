// The device table shared by the processes of one driver configuration: 32 records of 2,060 bytes in named
// shared memory, record i describing slot i + 1. The layout is fixed so that every copy of the library reads
// it alike. Every record read from the table is checked before use; no pointer is ever stored in it.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

struct BlkShmTag;

namespace qe::drv {

constexpr u32 kPathRoom = 1024;

struct DeviceRecord {
  u32 kind;   // transport kind 1, 2 or 4
  u32 flags;  // bit 0 present, bit 1 connected, bit 2 ENVELOPE chaining
  char path[kPathRoom];
  char secondName[kPathRoom];
  u32 vidPid;
};
static_assert(sizeof(DeviceRecord) == 2060);
static_assert(offsetof(DeviceRecord, path) == 8);
static_assert(offsetof(DeviceRecord, secondName) == 1032);
static_assert(offsetof(DeviceRecord, vidPid) == 2056);

constexpr u32 kRecordPresent = 1u << 0;
constexpr u32 kRecordConnected = 1u << 1;
constexpr u32 kRecordEnvelope = 1u << 2;
constexpr u32 kTableSize = 32 * sizeof(DeviceRecord);
static_assert(kTableSize == 65920);

// "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X" and "QeDevMutex_%08X_%02d".
void TableName(u32 configId, char (&out)[64]);
void SlotMutexName(u32 configId, u32 index, char (&out)[64]);

// The mapped table; null when no table is open.
DeviceRecord *Records(BlkShmTag *table);

// A record may be used only when its path is terminated within its field and its kind is a transport's.
bool RecordIsValid(const DeviceRecord &r);
bool RecordPresent(const DeviceRecord &r);

// A record stays present while any process holds a connection to its device. A process counts itself in
// with a mark on the table that the system drops when the process ends (qe::ipc::ShmSetUserMark), so a
// process killed without DrvFinal leaves no user behind. Join marks the record present and connected;
// Leave frees it (present and connected cleared) when no other process uses it. Index is 0-based.
bool RecordJoin(BlkShmTag *table, u32 index, DeviceRecord &r);
void RecordLeave(BlkShmTag *table, u32 index, DeviceRecord &r);
// True while a process other than this one uses the record (a failed probe counts as in use).
bool RecordUsedElsewhere(BlkShmTag *table, u32 index);

}  // namespace qe::drv
