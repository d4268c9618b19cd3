// Device names: "QETOKEN" and the slot id as eight hexadecimal digits, written in upper case by the
// enumeration and in lower case by the event wait; either case is read.
#pragma once

#include <string>

#include "common/runtime/qe_types.h"

namespace qe::skf {

constexpr u32 kSkfDevNameLen = 15;
constexpr u32 kSkfDevNameRoom = 16;

enum class DigitCase { Upper, Lower };
std::string SkfDevName(u32 slot, DigitCase digits = DigitCase::Upper);

// The slot id of a name: "QETOKEN" (case-sensitive) and eight hexadecimal digits; exact asks for exactly
// 15 characters, else characters after the fifteenth are ignored. False for anything else.
bool SkfParseDevName(const char *name, bool exact, u32 *slot);

}  // namespace qe::skf
