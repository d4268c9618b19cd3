// Result codes of the slot layer and the card families below it (0xE0603xxx). Codes of the runtime
// (0xE06000xx), the device layer (0xE0601xxx) and card status words (0xE061xxxx) pass through unchanged.
#pragma once

#include "common/runtime/qe_types.h"

constexpr u32 SLOT_ERR_NO_TOKEN = 0xE0603000;       // slot outside 1..32, its lock not taken, or no token record
constexpr u32 SLOT_ERR_NOT_SUPPORTED = 0xE0603001;  // the family does not offer the operation
constexpr u32 SLOT_ERR_KEY_INDEX = 0xE0603002;      // key-pair index out of range; GM context missing
constexpr u32 SLOT_ERR_SHM_SLOT = 0xE0603003;       // a GM token's shared block belongs to another slot
constexpr u32 SLOT_ERR_INVALID_ARG = 0xE0603004;    // missing pointer or refused argument
constexpr u32 SLOT_ERR_INVALID_INDEX = 0xE0603005;  // unknown application index or handle, empty request
constexpr u32 SLOT_ERR_ABSENT_RECORD = 0xE0603006;  // a required token record or key usage is absent
constexpr u32 SLOT_ERR_CANCELLED = 0xE0603007;      // the user cancelled, or the token left while waiting
constexpr u32 SLOT_ERR_NOT_CONFIRMED = 0xE0603008;  // the key-press wait ended without a confirmation
constexpr u32 SLOT_ERR_INIT_UNCONFIRMED = 0xE0603009;
constexpr u32 SLOT_ERR_UI = 0xE060300A;             // no view, or the view failed
constexpr u32 SLOT_ERR_HASH_FINISHED = 0xE060300B;
constexpr u32 SLOT_ERR_BUFFER_TOO_SMALL = 0xE060300C;  // the needed length is written back
constexpr u32 SLOT_ERR_NO_CACHED_PIN = 0xE060300D;
constexpr u32 SLOT_ERR_SIGN_DATA = 0xE060300E;      // signing data without the required form
constexpr u32 SLOT_ERR_PROMPT = 0xE0603010;
constexpr u32 SLOT_ERR_REMOTE_SESSION = 0xE0603011; // refused in a remote session
constexpr u32 SLOT_ERR_UI_ENDED = 0xE0603014;       // the view was ended from outside
constexpr u32 SLOT_ERR_GM_UNBLOCK = 0xE0603015;
constexpr u32 SLOT_ERR_NOT_FORMATTED = 0xE0603100;
constexpr u32 SLOT_ERR_NO_FILE_SELECTED = 0xE0603101;
constexpr u32 SLOT_ERR_FILE_RANGE = 0xE0603102;
constexpr u32 SLOT_ERR_CHAIN_DAMAGED = 0xE0603103;
constexpr u32 SLOT_ERR_NO_CONTAINER_NAME = 0xE0603104;
constexpr u32 SLOT_ERR_CONTAINER_INDEX = 0xE0603105;
constexpr u32 SLOT_ERR_NO_CERTIFICATE = 0xE0603106;
constexpr u32 SLOT_ERR_NO_ITEM = 0xE0603107;
constexpr u32 SLOT_ERR_NO_FREE_ID = 0xE0603108;
constexpr u32 SLOT_ERR_EXISTS = 0xE0603109;
constexpr u32 SLOT_ERR_NOT_FOUND = 0xE060310A;
constexpr u32 SLOT_ERR_NO_ROOM = 0xE060310B;
constexpr u32 SLOT_ERR_FILE_NAME_EXISTS = 0xE060310C;
constexpr u32 SLOT_ERR_ALGORITHM_MISMATCH = 0xE060310D;
constexpr u32 SLOT_ERR_NO_ENTRY = 0xE0603FFF;       // the slot function table has no such entry
