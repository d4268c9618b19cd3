// The size-query convention for caller-supplied output buffers: a NULL buffer asks for the needed size,
// a short buffer answers QE_ERR_BUFFER_TOO_SMALL with the needed size, and nothing is copied then.
#pragma once

#include "common/runtime/qe_types.h"

QE_API u32 QeGetReturnData(const void *src, u32 srcLen, void *out, u32 *outLen);
QE_API u32 QeGetReturnString(const char *src, u32 len, char *out, u32 *outLen);
QE_API u32 QeGetReturnCount(const void *src, u32 count, void *out, u32 *outCount, u32 elementSize);
QE_API u32 QeChar2Char(const char *src, char *out, u32 *outLen);
