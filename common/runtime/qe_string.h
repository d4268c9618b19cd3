// Bounded string helpers for 8-bit text and 32-bit wide text. Sizes are buffer capacities in characters,
// terminator included. QeStrCopy, QeStrCat and QeStrPrintf (and their wide forms) answer 1 when the whole
// text fit and 0 when it was cut or an argument was refused; the text is always terminated.
#pragma once

#include <cstdarg>
#include <cwchar>

#include "common/runtime/qe_types.h"

QE_API u32 QeStrCopy(char *dst, u64 size, const char *src);
QE_API u32 QeWcsCopy(wchar_t *dst, u64 size, const wchar_t *src);
QE_API u32 QeStrCat(char *dst, u64 size, const char *src);
QE_API u32 QeWcsCat(wchar_t *dst, u64 size, const wchar_t *src);
QE_API u32 QeStrPrintf(char *dst, u64 size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
QE_API u32 QeStrVPrintf(char *dst, u64 size, const char *fmt, va_list args);
QE_API u32 QeWcsPrintf(wchar_t *dst, u64 size, const wchar_t *fmt, ...);
QE_API u32 QeWcsVPrintf(wchar_t *dst, u64 size, const wchar_t *fmt, va_list args);

// Compares with a NULL argument taken as the empty string.
QE_API i32 QeStrCmp(const char *a, const char *b);
QE_API i32 QeStrICmp(const char *a, const char *b);
QE_API i32 QeWcsCmp(const wchar_t *a, const wchar_t *b);
QE_API i32 QeWcsICmp(const wchar_t *a, const wchar_t *b);

// Convert the first min(length, max) characters in place and answer s.
QE_API char *QeStrLower(char *s, u64 max);
QE_API char *QeStrUpper(char *s, u64 max);
QE_API wchar_t *QeWcsLower(wchar_t *s, u64 max);
QE_API wchar_t *QeWcsUpper(wchar_t *s, u64 max);

QE_API char *QeStrTok(char *s, const char *delim, char **save);
QE_API u32 QeStrlen(const char *s);
QE_API u32 QeWcslen(const wchar_t *s);
QE_API u32 QeStrnlen(const char *s, u32 max);
QE_API u32 QeWcsnlen(const wchar_t *s, u32 max);

// Copies src into dst with every '/' and '\\' turned into 'A'. The exported form cannot know the size of
// dst and is kept for outside callers only; code of this library uses QeStringReplaceCharBounded.
QE_API void QeStringReplaceChar(const char *src, char *dst);

// The bounded form: QE_ERR_BUFFER_TOO_SMALL (dst left empty) when src and its terminator do not fit in
// dstSize bytes; QE_ERR_INVALID_PARAM for NULL pointers or a zero size.
u32 QeStringReplaceCharBounded(const char *src, char *dst, u64 dstSize);
