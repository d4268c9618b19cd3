// From an SKF application or container handle to the slot layer's handle, with the device check. The SKF
// device lock is released again before the e-seal commands run.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::eps {

// Answers SAR codes (0x0A000005 for a handle that is not open).
u32 ResolveSlotHandle(void *handle, bool container, u32 *slotHandle);

// The block size of an SKF symmetric algorithm id (GM/T 0006).
u32 BlockSize(u32 algId, u32 *block);

}  // namespace qe::eps
