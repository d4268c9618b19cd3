#include "token/common/token_shared_block.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"

namespace {
std::atomic<const char *> g_fixedName{nullptr};
}

void qe::token::SetSharedBlockNameForTesting(const char *name) { g_fixedName = name; }

QE_API u32 tokenFormatShmName(u32 tokenType, const u8 *id, u32 idLen, char *out, u32 outSize) {
  // A refused name leaves no earlier text behind for a caller that ignores the result.
  if (out != nullptr) std::memset(out, 0, outSize);
  const char *prefix = tokenType == 1 ? "FATTOKEN_630_" : tokenType == 2 ? "GMTOKEN_630_" : nullptr;
  if (prefix == nullptr) return QE_ERR_NOT_SUPPORTED;
  if (out == nullptr || (id == nullptr && idLen != 0)) return QE_ERR_INVALID_PARAM;
  if (idLen > 256) return QE_ERR_BUFFER_TOO_SMALL;
  if (const char *fixed = g_fixedName.load(); fixed != nullptr) {
    const size_t n = std::strlen(fixed);
    if (n >= outSize) return QE_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, fixed, n);
    return 0;
  }
  const u32 prefixLen = static_cast<u32>(std::strlen(prefix));
  if (u64{prefixLen} + 2ull * idLen + 1 > outSize) return QE_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, prefix, prefixLen);
  static const char kHex[] = "0123456789ABCDEF";
  for (u32 i = 0; i < idLen; ++i) {
    out[prefixLen + 2 * i] = kHex[id[i] >> 4];
    out[prefixLen + 2 * i + 1] = kHex[id[i] & 15];
  }
  return 0;
}

QE_API u32 tokenCheckLastAccessTime(u64 lastAccess) {
  const u64 now = qe::CurrentClock().TickMilliseconds();
  return lastAccess != kTokenNoStamp && lastAccess <= now && now - lastAccess < kTokenReuseWindowMs ? 1u : 0u;
}

QE_API void tokenUpdateLastAccessTime(u64 *lastAccess, u64 *pid) {
  if (lastAccess == nullptr || pid == nullptr) return;
  *pid = static_cast<u64>(getpid());
  const u64 now = qe::CurrentClock().TickMilliseconds();
  // A stamp a little ahead (another process's clock read a moment later) is kept; one far ahead cannot come
  // from this boot's processes and would otherwise pin the block's stamp in the future.
  if (*lastAccess != kTokenNoStamp && *lastAccess > now && *lastAccess - now < kTokenReuseWindowMs) return;
  *lastAccess = now;
}

QE_API u32 tokenCheckSleepResume(u64 *stamp) {
  if (stamp != nullptr) *stamp = 1;
  return 0;
}
