// PINs cross the SKF interface as NUL-terminated texts; the slot layer takes bytes and a length (0 for none).
#pragma once

#include <cstring>

#include "common/runtime/qe_types.h"

namespace qe::skf {

inline const u8 *PinBytes(const char *pin) { return reinterpret_cast<const u8 *>(pin); }
inline u32 PinLength(const char *pin) { return pin != nullptr ? static_cast<u32>(std::strlen(pin)) : 0; }

}  // namespace qe::skf
