// Result codes of the Fat card command builders (0xE0602xxx) and of the Fat allocation table and context
// (0xE0603xxx).
#pragma once

#include "common/runtime/qe_types.h"

constexpr u32 COS_ERR_RANGE = 0xE0602000;         // offset or length out of range, phase above 3
constexpr u32 COS_ERR_ANSWER = 0xE0602001;        // answer shorter or longer than its layout, bad card value
constexpr u32 COS_ERR_BUFFER = 0xE0602002;        // caller's buffer too small (needed length returned)

constexpr u32 FAT_ERR_NO_TABLE = 0xE0603100;      // token without a valid allocation table
constexpr u32 FAT_ERR_NO_CURRENT = 0xE0603101;    // no current file
constexpr u32 FAT_ERR_OUTSIDE = 0xE0603102;       // read or write outside the file
constexpr u32 FAT_ERR_CHAIN = 0xE0603103;         // broken or cyclic chain
constexpr u32 FAT_ERR_CERT = 0xE0603106;          // certificate slot, length or unit bitmap invalid
constexpr u32 FAT_ERR_NO_FREE_ID = 0xE0603108;
constexpr u32 FAT_ERR_EXISTS = 0xE0603109;
constexpr u32 FAT_ERR_NOT_FOUND = 0xE060310A;
constexpr u32 FAT_ERR_FULL = 0xE060310B;
constexpr u32 FAT_ERR_BAD_HEADER = 0xE060310C;    // format mark present but the header values do not fit

constexpr u32 FAT_ERR_NOT_SUPPORTED = 0xE0603001;  // the family does not offer the operation
constexpr u32 FAT_ERR_PARAM = 0xE0603004;         // argument outside what the operation knows
constexpr u32 FAT_ERR_NO_TOKEN_CFG = 0xE0603006;  // the card has no token configuration record
constexpr u32 FAT_ERR_USER_CANCEL = 0xE0603007;
constexpr u32 FAT_ERR_TOKEN_TIMEOUT = 0xE0603008;
constexpr u32 FAT_ERR_SIGN_REFUSED = 0xE060300E;
constexpr u32 FAT_ERR_APP = 0xE0603005;           // application index other than 0 and 255
constexpr u32 FAT_ERR_BAD_ANSWER = 0xE0603009;    // the card's answer does not end as it must
constexpr u32 FAT_ERR_UI = 0xE060300A;            // the confirmation tip could not be prepared or shown
constexpr u32 FAT_ERR_SHORT_BUFFER = 0xE060300C;
constexpr u32 FAT_ERR_CACHE_PLACE = 0xE060300D;   // unknown PIN cache location
