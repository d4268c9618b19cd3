// Small exported wrappers of the back end: UUID texts, ending a runtime thread and the back end's own
// process-local lock, which front ends may take around their calls (nothing in this library takes it).
#pragma once

#include "common/runtime/qe_types.h"

struct BlkThreadTag;

// 16 random bytes as upper-case hexadecimal in groups of 8-4-4-4-12; the buffer is zero-filled first and left
// empty when size is below 37.
QE_API void UUID_Gen(char *out, u32 size);
QE_API void PkcsGenUUID(char *out, u32 size);
QE_API u32 WaitForThreadToEnd(BlkThreadTag *thread);

// A recursive mutex of the process. Creating it while it exists keeps the existing one; lock and unlock
// before it exists (or after it is destroyed) do nothing. All answer 0, creation 0x1A0 when it fails.
QE_API u32 pkcsCreateLock();
QE_API u32 pkcsDestroyLock();
QE_API u32 pkcsLock();
QE_API u32 pkcsUnlock();
