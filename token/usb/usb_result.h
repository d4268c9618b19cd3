// Result codes of the device layer (0xE0601xxx) and of the framings' token answers (0xE061xxxx).
#pragma once

#include "common/runtime/qe_types.h"

constexpr u32 DRV_ERR_NO_MANAGER = 0xE0601000;     // no USB device manager, or nothing to watch
constexpr u32 DRV_ERR_DEVICE_GONE = 0xE0601001;    // device gone, replaced, or never there
constexpr u32 DRV_ERR_BAD_SLOT = 0xE0601002;
constexpr u32 DRV_ERR_NO_MEMORY = 0xE0601003;
constexpr u32 DRV_ERR_PARAM = 0xE0601004;          // bad arguments, path without VID/PID, frame too large
constexpr u32 DRV_ERR_SKIP = 0xE0601005;
constexpr u32 DRV_ERR_INTERFACE_SKIPPED = 0xE0601007;
constexpr u32 DRV_ERR_TRANSFER = 0xE0601008;       // stall, overflow, malformed or failed reader message
constexpr u32 DRV_ERR_FRAMING = 0xE0601009;        // mass storage: malformed or repeatedly failing exchange
constexpr u32 DRV_ERR_CLAIM = 0xE060100A;          // interface could not be claimed
constexpr u32 DRV_ERR_WRITE = 0xE060100B;
constexpr u32 DRV_ERR_READ = 0xE060100C;
constexpr u32 DRV_ERR_TIMEOUT = 0xE060100D;

constexpr u32 DRV_CARD_SW = 0xE0610000;            // | SW: the card's status word when it is not 9000
constexpr u32 DRV_TOKEN_CODE = 0xE0619000;         // | code: the token finished with a code in a status frame
constexpr u32 DRV_ERR_BUSY_TOO_LONG = 0xE06190F0;  // busy longer than the wait limit
constexpr u32 DRV_ERR_MALFORMED = 0xE0619FFB;      // malformed answer frame, or key exchange refused
constexpr u32 DRV_ERR_UNKNOWN_FRAME = 0xE0616FFB;  // answer frame of an unknown type

// A transfer failure keeps its code when it is one of the library's own, else it becomes a transfer error.
inline u32 KeepLibraryCode(u32 rc) { return rc >= 0xE0600000u && rc <= 0xE061FFFFu ? rc : DRV_ERR_TRANSFER; }

// 9000 gives 0, any other status word its card code.
inline u32 StatusWordResult(u16 sw) { return sw == 0x9000 ? 0 : DRV_CARD_SW | sw; }
