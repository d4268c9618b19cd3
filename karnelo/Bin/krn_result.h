// Result codes of KRN_TALV_Dll. Inner layers throw them inside LGN::CLgnException (or Tokra::CKRNException);
// the exported boundaries turn them into their own small result sets.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// Library family 0xE011xxxx.
inline constexpr u32 TOKRA_ERR_INVALID_PARAM = 0xE0110001;
inline constexpr u32 TOKRA_ERR_INVALID_DATA = 0xE0110002;
inline constexpr u32 TOKRA_ERR_NOT_SUPPORTED = 0xE0110003;
inline constexpr u32 TOKRA_ERR_NO_ROOM = 0xE0110004;
inline constexpr u32 TOKRA_ERR_NO_CACHED_PIN = 0xE0110005;
inline constexpr u32 TOKRA_ERR_CONFIRMATION_FAILED = 0xE011000F;
inline constexpr u32 TOKRA_ERR_PIN_BLOCKED = 0xE0110010;
inline constexpr u32 TOKRA_ERR_INVALID_RSA = 0xE0110022;
inline constexpr u32 TOKRA_ERR_MECHANISM_INVALID = 0xE0110050;
inline constexpr u32 TOKRA_ERR_SIGNATURE_INVALID = 0xE0110051;
inline constexpr u32 TOKRA_ERR_HANDLE_INVALID = 0xE0110052;
inline constexpr u32 TOKRA_ERR_FUNCTION_FAILED = 0xE0110053;
inline constexpr u32 TOKRA_ERR_NOT_INITIALIZED = 0xE0110054;
inline constexpr u32 TOKRA_ERR_BUFFER_TOO_SMALL = 0xE0110055;
inline constexpr u32 TOKRA_ERR_ENCRYPTED_DATA_INVALID = 0xE0110056;
inline constexpr u32 TOKRA_ERR_DATA_LEN_RANGE = 0xE0110057;
inline constexpr u32 TOKRA_ERR_HOST_MEMORY = 0xE0110058;
inline constexpr u32 TOKRA_ERR_ATTRIBUTE_TYPE_INVALID = 0xE0110059;
inline constexpr u32 TOKRA_ERR_OBJECT_REBUILD = 0xE0110060;
inline constexpr u32 TOKRA_ERR_OBJECT_DATA_INVALID = 0xE0110061;
inline constexpr u32 TOKRA_ERR_WAIT_EVENT = 0xE0110062;
inline constexpr u32 TOKRA_ERR_USER_CANCELLED = 0xE011F001;
inline constexpr u32 TOKRA_ERR_CONFIRMATION_TIMEOUT = 0xE011F002;
inline constexpr u32 TOKRA_ERR_WRITE_PROTECTED = 0xE011F003;
inline constexpr u32 TOKRA_ERR_GENERAL = 0xE011FFFF;

// Card status family: 0xE0E00000 + SW1 SW2 of the last command.
inline constexpr u32 TOKRA_CARD_STATUS_BASE = 0xE0E00000;
inline constexpr u32 CardStatusCode(u32 sw) { return TOKRA_CARD_STATUS_BASE + (sw & 0xFFFF); }
inline constexpr bool IsCardStatusCode(u32 code) { return (code >> 16) == 0xE0E0; }

// Internal confirmation codes; they never leave the confirmation layer.
inline constexpr u32 TOKRA_CONFIRM_KEEP_WAITING = 0xA0112002;
inline constexpr u32 TOKRA_CONFIRM_TRANSPORT_FAILED = 0xA0120008;

// Token daemon or reader not available.
inline constexpr u32 TOKRA_ERR_NO_READERS = 0x8010002E;

// Socket client: peer closed or error, descriptor not ready or a time limit passed, wait ended without result.
inline constexpr u32 TOKRA_TRANSPORT_ERROR = 0xFFFFFFFF;
inline constexpr u32 TOKRA_TRANSPORT_NOT_READY = 0xFFFFFFFE;
inline constexpr u32 TOKRA_TRANSPORT_NO_RESULT = 0xFFFFFFFD;

// Utility library (HRESULT values).
inline constexpr u32 LGN_E_OUTOFMEMORY = 0x8007000E;
inline constexpr u32 LGN_E_INVALIDARG = 0x80070057;
inline constexpr u32 LGN_E_FAIL = 0x80004005;
inline constexpr u32 LGN_E_INVALID_DATA = 0x8007000D;

// Confirmation cancelled by the user.
inline constexpr u32 TOKRA_CONFIRM_CANCELLED = 0xFFFFFF9C;  // -100

}  // namespace Tokra
