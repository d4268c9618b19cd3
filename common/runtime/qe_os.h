// Operating-system queries of the runtime: tick counts, sleeping, process and thread ids, OS version,
// user-interface language, paths, UUID text, session answers and the idle-sleep activity.
#pragma once

#include "common/runtime/qe_types.h"

QE_API u64 QeOsGetTickCount64();
QE_API u64 GetTickCount64();
QE_API u32 QeOsGetTickCount();
QE_API u32 GetTickCount();
QE_API void Sleep(u32 ms);
