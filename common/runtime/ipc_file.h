// IPC files: a named mutex or named shared memory is a file in the per-user IPC folder, and all exclusion
// between processes is done with one-byte record locks on it:
//   byte 0, exclusive: held while a process creates, joins or removes the file (set-up);
//   byte 1, shared:    held by every process that has the file open (presence);
//   byte 2, exclusive: held by the process whose thread owns the mutex or the memory's lock.
// A file on which nobody holds byte 1 belongs to no living process (stale).
#pragma once

#include <fcntl.h>

#include "common/runtime/ipc_registry.h"
#include "common/runtime/qe_types.h"

namespace qe::ipc {

// Owner of a named lock inside one handle; the lock recurses per handle.
struct FileMutexOwner {
  u64 thread = 0;  // system thread id, 0 = none
  u32 count = 0;
};

// Opens or creates one IPC file once per process. size 0 joins a living file only; size > 0 creates it
// with that size or joins it (growing it when shorter). A stale file is taken over (zeroed when
// zeroStale). *created is 1 when this call created the file or took over a stale one. NULL on failure.
IpcFile *FileOpen(const char *path, u32 size, bool zeroStale, u32 *created);
// Leaves the file; the last process to close it removes it.
u32 FileClose(IpcFile *file);
u32 FileMutexWait(IpcFile *file, FileMutexOwner *owner, u32 timeoutMs);
u32 FileMutexRelease(IpcFile *file, FileMutexOwner *owner);
// Releases every level that the calling thread holds through `owner` (a handle being closed).
void FileMutexReleaseAll(IpcFile *file, FileMutexOwner *owner);
// One record lock (template: start, length, F_RDLCK or F_WRLCK); 0xFFFFFFFF waits without limit.
u32 FileRecordLockGet(int fd, const struct flock &lock, u32 timeoutMs);
// 1 when another process holds byte 1, 0 when nobody else does, -1 when the probe failed.
int CheckShareLock(int fd);

}  // namespace qe::ipc
