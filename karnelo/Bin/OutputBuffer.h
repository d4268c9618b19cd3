// Copies a result into a caller's buffer whose capacity comes in *length: the length always goes out, the
// bytes only when they fit.
#pragma once

#include <cstring>
#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// 1 when copied (or only the length was asked for with a null out), 0 when out is too small or length null.
inline int CopyToCaller(const std::vector<u8>& bytes, u8* out, u32* length) {
  if (length == nullptr || bytes.size() > 0xFFFFFFFFu) return 0;
  const u32 capacity = *length;
  *length = static_cast<u32>(bytes.size());
  if (out == nullptr) return 1;
  if (bytes.size() > capacity) return 0;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return 1;
}

}  // namespace Tokra
