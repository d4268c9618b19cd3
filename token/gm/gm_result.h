// Result codes of the GM card command builders (0xE0602xxx, shared with the Fat family) and of the GM
// token operations (0xE0603xxx).
#pragma once

#include "common/runtime/qe_types.h"

constexpr u32 GMCOS_ERR_ARGUMENT = 0xE0602000;  // argument refused: NULL, length or value out of range
constexpr u32 GMCOS_ERR_ANSWER = 0xE0602001;    // answer whose length or values do not fit its layout
constexpr u32 GMCOS_ERR_BUFFER = 0xE0602002;    // caller's buffer too small (the needed length is written)

constexpr u32 GM_ERR_NOT_SUPPORTED = 0xE0603001;  // the family does not offer the operation
constexpr u32 GM_ERR_PARAM = 0xE0603004;          // argument outside what the operation knows
constexpr u32 GM_ERR_SHORT_BUFFER = 0xE060300C;
constexpr u32 GM_ERR_PIN_TOKEN = 0xE060300D;      // the card refused a fingerprint PIN token
constexpr u32 GM_ERR_ATTR_SHORT = 0xE0603102;     // attribute-file answer below its 4-byte head

constexpr u32 GM_ERR_NO_CONTEXT = 0xE0603002;     // no shared block behind the context
constexpr u32 GM_ERR_BAD_INDEX = 0xE0603005;      // application index above 255
constexpr u32 GM_ERR_WRONG_SLOT = 0xE0603003;     // the shared block belongs to another slot
constexpr u32 GM_ERR_NOT_FOUND = 0xE0603107;      // not open, not known, or not cached
constexpr u32 GM_ERR_NO_ROOM = 0xE0603108;        // no free node or record
constexpr u32 GM_ERR_APP_OPEN = 0xE0603109;       // the application is already open in this process
constexpr u32 GM_ERR_ALG_MISMATCH = 0xE060310D;   // the container's other key has another algorithm
constexpr u32 GM_ERR_BAD_PLACE = 0xE060300D;      // PIN cache place other than 1 and 2
constexpr u32 GM_ERR_UNBLOCK_REFUSED = 0xE0603015;
