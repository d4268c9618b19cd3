// Overwrites memory that held keys, PINs or other content before it is given up; the compiler may not
// drop the writes.
#pragma once

#include <cstddef>
#include <cstring>

namespace vemora {

inline void wipeMemory(void *p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

}  // namespace vemora
