// Conversions between 32-bit wide text (UTF-32LE) and the code pages 54936 (GB18030), 950 (CP950) and
// 65001 or 0 (UTF-8) through iconv. Sizes follow the size-query convention; answers: 0, 0xE0600005 for a
// short buffer (with the size to ask for), 0xE0600003 for text that does not convert, 0xE0600007 for
// empty text, an unknown code page or a NULL size.
#pragma once

#include <cwchar>

#include "common/runtime/qe_types.h"

// Sizes in bytes; the estimate asked for is 4 x characters + 4.
QE_API u32 QeWideCharToMultiByte(const wchar_t *wide, u32 codePage, char *out, u32 *outLen);
// Sizes in wide characters; the size asked for is the text's byte length + 1.
QE_API u32 QeMultiByteToWideChar(const char *text, u32 codePage, wchar_t *out, u32 *outChars);
// Sizes in bytes; the estimate asked for is 4 x (length + 1).
QE_API u32 QeMultiByteToMultiByte(const char *text, u32 fromCodePage, u32 toCodePage, char *out, u32 *outLen);

// Converts srcLen bytes between two iconv encodings into out (outSize bytes). 0 when all input was
// converted; 0xE0600005 when out is full; 0xE0600003 for input that does not convert; 0xE0600007 when the
// converter cannot be opened.
QE_API u32 iconv_convert(const char *fromCode, const char *toCode, const char *src, u32 srcLen, char *out,
                         u32 outSize);
