// Operating-system queries of the runtime: tick counts, sleeping, process and thread ids, OS version,
// user-interface language, paths, UUID text, session answers and the idle-sleep activity.
#pragma once

#include "common/runtime/qe_types.h"

QE_API u64 QeOsGetTickCount64();
QE_API u64 GetTickCount64();
QE_API u32 QeOsGetTickCount();
QE_API u32 GetTickCount();
QE_API void Sleep(u32 ms);

QE_API u32 QeOsGetCurrentPid();
QE_API u32 GetCurrentProcessId();
QE_API u64 QeOsGetCurrentTid();
QE_API u64 GetCurrentThreadId();
QE_API u32 QeOsGetLastError();
QE_API u32 GetLastError();

// OS version from the kernel release (major.minor.patch); the return value carries no status.
QE_API u32 QeOsGetVersionNumber(u32 *major, u32 *minor, u32 *patch);

// User-interface language codes.
enum EnLangId : u32 { QE_LANG_ZH_CN = 0, QE_LANG_EN = 1, QE_LANG_ZH_TW = 2 };
QE_API u32 QeOsGetLanguage(u32 *lang);
QE_API u32 GetOSCurrentLangeId();

QE_API u32 QeOsIs64Bit();
QE_API u32 LinuxIs64bit();
QE_API void QeGenUuid(char *out, u32 size);
QE_API u32 QeOsProcRunInRemoteSession();
QE_API u32 QeOsProcRunInActiveSession();

QE_API u32 QeOsGetCurrentPath(char *out, u32 size);
QE_API u32 QeOsGetExecutePath(char *out, u32 size);
QE_API u32 QeOsGetWorkingDir(char *out, u32 size);
QE_API u32 QeOsSetWorkingDir(const char *path);
QE_API u32 QeGetCurrentPath(char *out);

// Keeps the machine from idle sleep while the library is loaded; EndActivity ends and releases the token.
QE_API void *BeginActivityIdleSystemSleepDisabled();
QE_API void EndActivity(void *token);
