// Tops up a partly filled block from the front of the input (both advance); true when the block is full.
#pragma once

#include <algorithm>
#include <cstring>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline bool TopUpBlock(u8* block, size_t& filled, size_t blockSize, const u8*& data, size_t& length) {
  const size_t take = std::min(blockSize - filled, length);
  if (take > 0) std::memcpy(block + filled, data, take);
  filled += take;
  data += take;
  length -= take;
  return filled == blockSize;
}

}  // namespace Tokra
