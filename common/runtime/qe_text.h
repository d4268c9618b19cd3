// Small text scanners, a USB device-name parser, id/name table lookups and the glob matcher.
#pragma once

#include <cwchar>

#include "common/runtime/qe_types.h"

// Skips characters whose value as a signed 8-bit number is below 33: blanks, control characters and also
// every byte 0x80-0xFF, so it must not be used on text that may start with non-ASCII characters.
QE_API const char *QeStrTrimLeftA(const char *s);
// Skips characters below 33.
QE_API const wchar_t *QeStrTrimLeftW(const wchar_t *s);
QE_API const char *QeStrFindOneOfCharA(const char *s, const char *set);
QE_API const wchar_t *QeStrFindOneOfCharW(const wchar_t *s, const wchar_t *set);
// Characters before the first NUL, line feed or carriage return.
QE_API u32 QeStrGetOneLineLengthA(const char *s);
QE_API u32 QeStrGetOneLineLengthW(const wchar_t *s);

// Reads "Vid_XXXX" and a following "Pid_XXXX" (any case) from a device name: *vidPid = VID << 16 | PID.
// Answers 1, or 0 when a part is missing.
QE_API u32 QeGetVidPidFromName(const char *name, u32 *vidPid);

// Id/name table, ended by an entry with an empty name.
struct BlkIdNameTag {
  i32 id;
  char name[32];
};
// Id/value table, ended by an entry whose two words are 0xFFFFFFFF.
struct BlkIdValueTag {
  u32 id;
  u32 value;
};

QE_API const char *QeFindNameViaId(int id, const BlkIdNameTag *table);
QE_API u32 QeFindIdViaName(const char *name, const BlkIdNameTag *table);
QE_API u32 QeFindValueViaId(u32 id, const BlkIdValueTag *table);
QE_API u32 QeFindIdViaValue(u32 value, const BlkIdValueTag *table);

// Glob match: '*' any run, '?' one character, '[...]' a set ('^' negates, 'a-z' ranges, '\\' escapes),
// '\\' escapes outside a set. 1 on a match, 0 otherwise.
QE_API u32 QeStrMatch(const char *pattern, const char *text, u32 ignoreCase);
QE_API u32 QeStrMatchLen(const char *pattern, u32 patternLen, const char *text, u32 textLen, u32 ignoreCase);
