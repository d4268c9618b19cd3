#include "common/runtime/size_query.h"

#include <cstring>

#include "common/runtime/qe_result.h"

namespace {

// Shared rule: report the needed size, refuse a short buffer, copy otherwise. `needed` counts units of
// `unit` bytes; `dataBytes` is what is copied (a string adds its NUL afterwards).
u32 ReturnUnits(const void *src, u64 dataBytes, u32 needed, void *out, u32 *outLen) {
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (out == nullptr) {
    *outLen = needed;
    return QE_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  if (dataBytes != 0) {
    if (src == nullptr) return QE_ERR_INVALID_PARAM;
    std::memmove(out, src, dataBytes);
  }
  *outLen = needed;
  return QE_OK;
}

}  // namespace

QE_API u32 QeGetReturnData(const void *src, u32 srcLen, void *out, u32 *outLen) {
  return ReturnUnits(src, srcLen, srcLen, out, outLen);
}

QE_API u32 QeGetReturnString(const char *src, u32 len, char *out, u32 *outLen) {
  if (len == 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  u32 rc = ReturnUnits(src, len, len + 1, out, outLen);
  if (rc == QE_OK && out != nullptr) out[len] = '\0';
  return rc;
}

QE_API u32 QeGetReturnCount(const void *src, u32 count, void *out, u32 *outCount, u32 elementSize) {
  return ReturnUnits(src, static_cast<u64>(count) * elementSize, count, out, outCount);
}

QE_API u32 QeChar2Char(const char *src, char *out, u32 *outLen) {
  u32 len = src == nullptr ? 0 : static_cast<u32>(std::strlen(src));
  return QeGetReturnString(src, len, out, outLen);
}
