// 32-bit atomics, the sleeping spin lock that guards runtime start/stop and the IPC registry set-up, and
// the critical-section functions kept for interface compatibility.
#pragma once

#include "common/runtime/qe_types.h"

QE_API u32 QeAtomicAdd32(u32 *p, int v);
QE_API u32 QeAtomicSub32(u32 *p, int v);
QE_API u32 QeAtomicCAS32(u32 *p, u32 expected, u32 desired);
QE_API u32 QeAtomicCASVal32(u32 *p, u32 expected, u32 desired);
QE_API u32 QeAtomicGetLock(u32 *word);
QE_API u32 QeAtomicReleaseLock(u32 *word);
QE_API u32 QeOsSleep(u32 ms);

// These do nothing: callers that bracket work with them get no exclusion from them.
QE_API void QeCriticalSectionCreate(void *section);
QE_API void QeCriticalSectionDestory(void *section);
QE_API void QeCriticalSectionEnter(void *section);
QE_API void QeCriticalSectionLeave(void *section);
