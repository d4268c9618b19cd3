// The answer of SlotGetInfo: the device layer's view of a slot.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkSlotInfoTag {
  u32 reserved;   // written 0
  u32 flags;      // bit 0 present, bit 1 connected, bit 2 extended-APDU chaining on
  char path[260]; // device path
};
static_assert(sizeof(BlkSlotInfoTag) == 268);
