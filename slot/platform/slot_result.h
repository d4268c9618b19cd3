// Result codes of the slot layer (0xE0603xxx) that the card families and the UI request layer answer.
#pragma once

#include "common/runtime/qe_types.h"

constexpr u32 SLOT_ERR_NOT_SUPPORTED = 0xE0603001;  // the family does not offer the operation
constexpr u32 SLOT_ERR_INVALID_ARG = 0xE0603004;    // missing pointer or refused argument
constexpr u32 SLOT_ERR_INVALID_INDEX = 0xE0603005;  // unknown application index, empty request
constexpr u32 SLOT_ERR_CANCELLED = 0xE0603007;      // the user cancelled, or the token left while waiting
constexpr u32 SLOT_ERR_UI = 0xE060300A;             // no view, or the view failed
constexpr u32 SLOT_ERR_UI_ENDED = 0xE0603014;       // the view was ended from outside
