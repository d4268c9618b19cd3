// Device names: "QETOKEN" and the slot id as eight hexadecimal digits, upper case wherever the library
// writes one; either case is read.
#pragma once

#include <string>

#include "common/runtime/qe_types.h"

namespace qe::skf {

constexpr u32 kSkfDevNameLen = 15;
constexpr u32 kSkfDevNameRoom = 16;

std::string SkfDevName(u32 slot);

// The slot id of a name: "QETOKEN" (case-sensitive) and eight hexadecimal digits; exact asks for exactly
// 15 characters, else characters after the fifteenth are ignored. False for anything else.
bool SkfParseDevName(const char *name, bool exact, u32 *slot);

}  // namespace qe::skf
