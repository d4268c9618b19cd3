// Values of the Fat family that other systems build in and this one reads from the helper settings.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::fat {

// len bytes from a hex setting; false when it is unset or not exactly that long.
bool HexSetting(const char *name, u8 *out, u32 len);

}  // namespace qe::fat
