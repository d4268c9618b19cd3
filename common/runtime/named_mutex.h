// Named mutexes shared between processes (an IPC file locked on byte 2) and nameless process-local
// recursive mutexes.
#pragma once

#include <pthread.h>

#include "common/runtime/qe_types.h"

struct BlkMutexTag;

QE_API u32 QeMutexCreate(const char *name, BlkMutexTag **h);
QE_API u32 QeMutexCreateEx(const char *name, u32 *created, BlkMutexTag **h);
QE_API u32 QeMutexCreate2(u32 security, const char *name, u32 *created, BlkMutexTag **h);
QE_API u32 QeMutexOpen(const char *name, BlkMutexTag **h);
QE_API u32 QeMutexOpen2(u32 security, const char *name, BlkMutexTag **h);
QE_API u32 QeMutexWait(BlkMutexTag *h, u32 timeoutMs);
QE_API u32 QeMutexRelease(BlkMutexTag *h);
QE_API u32 QeMutexDestroy(BlkMutexTag *h);
QE_API u32 UnixMtxGetFlag(BlkMutexTag *h, u32 *flag);

QE_API u32 UnixMtxCreate(const char *name, u32 *created, BlkMutexTag **h);
QE_API u32 UnixMtxOpen(const char *name, BlkMutexTag **h);
QE_API u32 UnixMtxWait(BlkMutexTag *h, u32 timeoutMs);
QE_API u32 UnixMtxRelease(BlkMutexTag *h);
QE_API u32 UnixMtxDestroy(BlkMutexTag *h);

QE_API pthread_mutex_t *UnixNamelessMtxInit();
QE_API pthread_mutex_t *UnixNamelessMtxInitEx(pthread_mutex_t *mutex);
// timeoutMs -1 blocks; otherwise up to timeoutMs tries 1 ms apart (0: one try and a 1-ms pause).
QE_API u32 UnixNamelessMtxLock(pthread_mutex_t *mutex, int timeoutMs);
QE_API u32 UnixNamelessMtxUnlock(pthread_mutex_t *mutex);
QE_API u32 UnixNamelessMtxDeinit(pthread_mutex_t **mutex);
