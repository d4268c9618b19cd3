// File records of the slot file operations, and the lookup of a kind-1 file by its name.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkFileAttrTag {
  u32 kind;  // 1 or 2
  u32 size;  // bytes
  u32 fileId;
};

struct BlkFileAttrExTag {
  char name[36];  // at most 32 bytes of name, the rest zero
  u32 size;
  u32 readRights;
  u32 writeRights;
  u8 reserved[128];
};
static_assert(sizeof(BlkFileAttrExTag) == 176);

constexpr u32 kFileNameMax = 32;

// The handle of the first kind-1 file of the slot named `name` (compared byte for byte); 0xE060310A when none.
QE_API u32 slotFileOpenViaName(u32 slot, const char *name, u32 *file);
