// A formatted Fat card's table header (file 3C71, with its format mark): 128-byte blocks, 4 KB in each region, two certificate
// slots of 4 KB in 1 KB units, 16 key records.
#pragma once

#include <vector>

#include "token/fat/fat_context.h"

namespace fuzz_support {

inline std::vector<u8> FatTableHeader() {
  std::vector<u8> h(qe::fat::shm::kHeaderSize, 0);
  auto le = [&](size_t at, u32 v, int n) {
    for (int i = 0; i < n; ++i) h[at + i] = static_cast<u8>(v >> (8 * i));
  };
  h[0x39] = 16, h[0x3A] = 8;
  le(0x3B, 128, 2), le(0x3D, 0x1000, 4), le(0x41, 0x1000, 4), le(0x45, 128, 2);
  h[0x97] = 0xAA, h[0x98] = 0x55;
  h[0x99] = 2, h[0x9A] = 4;
  le(0x9B, 1024, 2);
  return h;
}

}  // namespace fuzz_support
