// Tick counts and Sleep, served by the runtime's replaceable clock.
#include "common/runtime/clock.h"
#include "common/runtime/qe_os.h"

QE_API u64 QeOsGetTickCount64() { return qe::CurrentClock().TickMilliseconds(); }
QE_API u64 GetTickCount64() { return QeOsGetTickCount64(); }
QE_API u32 QeOsGetTickCount() { return static_cast<u32>(QeOsGetTickCount64()); }
QE_API u32 GetTickCount() { return QeOsGetTickCount(); }
QE_API void Sleep(u32 ms) { qe::CurrentClock().Sleep(ms); }
