// Reference-counted start and stop of the runtime, its version, and the logging interface (whose
// functions accept their arguments and do nothing in this library).
#pragma once

#include <cwchar>

#include "common/runtime/qe_types.h"

QE_API u32 QeCommonLibInit();
QE_API u32 QeCommonLibRelease();
QE_API u32 QeOsCommonLibInit();
QE_API u32 QeOsCommonLibFinal();
QE_API const char *QeCommonVersion();
QE_API u32 QeCommonVersionNumber();

QE_API void QeLogInit();
QE_API void QeLogFinal();
QE_API void QeLogEx(int level, const char *file, int line, const char *format, ...);
QE_API void QeLogExW(int level, const wchar_t *file, int line, const wchar_t *format, ...);
QE_API void QeLogByteArrayEx(int level, const char *file, int line, const char *title, const void *data, u32 len);
QE_API u32 QeLogSetParam(u32 param, const void *value);

namespace qe::runtime {

// Work that belongs to the runtime's first start and last stop but lives in another layer (the crypto
// layer's random generator and curve groups). Starts run in registration order before the system part of
// the start; a failing start undoes the ones before it and fails the whole start. Stops run in reverse
// order after the system part of the last stop. Registering the same pair twice has no effect. Register
// from code that surely runs before the first start: tests link the static twin of the library, from which
// an object file that nothing references is left out together with its static initialisers.
using StartHook = u32 (*)();
using StopHook = void (*)();
bool RegisterStartHook(StartHook start, StopHook stop);

}  // namespace qe::runtime
