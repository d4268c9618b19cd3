// The slot function table: 142 entry points in a fixed order behind a {size, version} header, handed to
// callers by the copy rule of versioned tables, and the lookup of one entry by its name.
#pragma once

#include <cstddef>

#include "slot/lib/slot_functions.h"

constexpr u32 kSlotFunListSize = 1168;
constexpr u32 kSlotFunListVersion = 0x00060300;

struct BlkSlotFunListTag {
  u32 size;
  u32 version;
#define TALV_SLOT_MEMBER(index, name, params, args, xslot) decltype(&::name) name;
  TALV_SLOT_FUNCTIONS(TALV_SLOT_MEMBER)
#undef TALV_SLOT_MEMBER
  void *reserved[3];  // entries 142..144, always null
};
static_assert(sizeof(void *) != 8 || sizeof(BlkSlotFunListTag) == kSlotFunListSize);
#define TALV_SLOT_CHECK_OFFSET(index, name, params, args, xslot) \
  static_assert(sizeof(void *) != 8 || offsetof(BlkSlotFunListTag, name) == 8 + (index) * 8);
TALV_SLOT_FUNCTIONS(TALV_SLOT_CHECK_OFFSET)
#undef TALV_SLOT_CHECK_OFFSET

QE_API u32 SlotGetFunctionList(BlkSlotFunListTag *list);
// The entry point whose name matches exactly; null for a null, empty, over-long or unknown name.
QE_API void *SlotGetFunction(const char *name);
