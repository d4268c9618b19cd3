// Tag-length-value lists as they come from token files: parse, then touch every item's value.
#include <cstddef>
#include <cstdint>

#include "karnelo/Bin/LGN30/lgntlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  LGN::CTLVFinderT finder;
  if (!finder.TryParse(data, static_cast<int>(size))) return 0;
  volatile unsigned sum = 0;
  for (int i = 0; i < finder.GetCount(); ++i) {
    const LGN::TLVITEM& item = finder.GetAt(i);
    for (uint32_t j = 0; j < item.length; ++j) sum = sum + item.value[j];
  }
  return 0;
}
