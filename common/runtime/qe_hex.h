// Hexadecimal text in both directions. The legacy forms QeAsc2Hex, QeHex2Asc and QeHex2AscNoZeroLeading
// cannot know the size of out and trust the caller; code of this library uses the size-query forms
// (QeAscToHexA/W, QeHexToAscA/W), and never the legacy forms on outside input.
#pragma once

#include <cwchar>

#include "common/runtime/qe_types.h"

// Hex text up to its NUL into bytes (non-hex characters count as 0; a last odd digit fills the high
// nibble of one more byte); answers the number of bytes written.
QE_API u32 QeAsc2Hex(const char *text, u8 *out);
// Upper-case hex text of len bytes and a NUL: out holds 2 x len + 1 characters.
QE_API void QeHex2Asc(const u8 *bytes, u32 len, char *out);
// As QeHex2Asc after leading zero bytes; answers the characters written (NUL not counted).
QE_API u32 QeHex2AscNoZeroLeading(const u8 *bytes, u32 len, char *out);

// len 0xFFFFFFFF: the text up to its NUL.
QE_API u32 QeAscToHexA(const char *text, u32 len, u8 *out, u32 *outLen);
QE_API u32 QeAscToHexW(const wchar_t *text, u32 len, u8 *out, u32 *outLen);
QE_API u32 QeHexToAscA(const u8 *bytes, u32 len, char *out, u32 *outLen);
QE_API u32 QeHexToAscW(const u8 *bytes, u32 len, wchar_t *out, u32 *outChars);

// 1 when the first len characters (len -1: all up to the NUL) are hex digits.
QE_API u32 QeIsHexrStringA(const char *text, int len);
QE_API u32 QeIsHexStringW(const wchar_t *text, int len);
