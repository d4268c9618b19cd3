// Auto-reset events. A named event is the file "e." + name in the per-user IPC folder, holding the state
// word (1 set, 0 not set; a wait takes it) that every process maps; the file layer's lock bytes count its
// users, and the last to close it removes it. An unnamed event is a private System V semaphore (0600).
#pragma once

#include "common/runtime/qe_types.h"

struct BlkEventTag;

QE_API u32 QeEventCreate(const char *name, BlkEventTag **h);
QE_API u32 QeEventCreateEx(const char *name, u32 *created, BlkEventTag **h);
QE_API u32 QeEventCreate2(u32 security, const char *name, u32 *created, BlkEventTag **h);
QE_API u32 QeEventOpen(const char *name, BlkEventTag **h);
QE_API u32 QeEventOpen2(u32 security, const char *name, BlkEventTag **h);
// 0: one try (0xE0600000 when not set); 0xFFFFFFFF: no limit; otherwise polls until the time-out.
QE_API u32 QeEventWait(BlkEventTag *h, u32 timeoutMs);
QE_API u32 QeEventSet(BlkEventTag *h);
QE_API u32 QeEventReset(BlkEventTag *h);
QE_API u32 QeEventClose(BlkEventTag *h);

QE_API u32 UnixEventCreate(const char *name, u32 *created, BlkEventTag **h);
QE_API u32 UnixEventOpen(const char *name, BlkEventTag **h);
QE_API u32 UnixEventWait(BlkEventTag *h, u32 timeoutMs);
QE_API u32 UnixEventSet(BlkEventTag *h);
QE_API u32 UnixEventReset(BlkEventTag *h);
QE_API u32 UnixEventClose(BlkEventTag *h);

QE_API u32 UnixSemTimedWait(int semid, int semnum, int undo, u32 timeoutMs);
