// Named shared memory between processes: an IPC file "shm." + name mapped shared, with a lock on byte 2.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkShmTag;

// size > 0 creates or joins (growing a shorter file; a stale file is zeroed); size 0 joins a living one.
QE_API u32 QeShareMemOpen(const char *name, u32 size, BlkShmTag **h);
QE_API u32 QeShareMemCreate2(u64 reserved, u32 security, const char *name, u32 size, BlkShmTag **h);
QE_API u32 QeShareMemOpen2(u32 security, const char *name, BlkShmTag **h);
QE_API u32 QeShareMemClose(BlkShmTag *h);
QE_API u32 QeShareMemGetData(BlkShmTag *h, void **addr);
QE_API u32 QeShareMemGetSize(BlkShmTag *h, u32 *size);
QE_API u32 QeShareMemLock(BlkShmTag *h);
QE_API u32 QeShareMemLockTimeout(BlkShmTag *h, u32 timeoutMs);
QE_API u32 QeShareMemUnlock(BlkShmTag *h);
QE_API u32 QeShareMemRead(BlkShmTag *h, u32 offset, void *out, u32 len);
QE_API u32 QeShareMemWrite(BlkShmTag *h, u32 offset, const void *in, u32 len);

QE_API u32 UnixShmOpen(const char *name, u32 size, BlkShmTag **h);
QE_API u32 UnixShmClose(BlkShmTag *h);
QE_API u32 UnixShmGetData(BlkShmTag *h, void **addr);
QE_API u32 UnixShmGetSize(BlkShmTag *h, u32 *size);
QE_API u32 UnixShmLock(BlkShmTag *h, u32 timeoutMs);
QE_API u32 UnixShmUnlock(BlkShmTag *h);
// Copy without taking the lock.
QE_API u32 UnixShmRead(BlkShmTag *h, u32 offset, void *out, u32 len);
QE_API u32 UnixShmWrite(BlkShmTag *h, u32 offset, const void *in, u32 len);

namespace qe::ipc {

// Marks that the system drops when a process ends, for counting the processes that use a part of an area:
// a shared record lock on one byte of the file per mark, past the file layer's own lock bytes. A process
// that is killed takes its marks with it, so no count outlives its process. False when the lock failed.
bool ShmSetUserMark(BlkShmTag *h, u32 mark, bool on);
// 1 when another process holds the mark, 0 when none does, -1 when the probe failed. This process's own
// mark is not seen.
int ShmOtherUsers(BlkShmTag *h, u32 mark);

}  // namespace qe::ipc
