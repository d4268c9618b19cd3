/*
 * Small scans over C strings and lookups in constant tables. The trim and search functions return
 * pointers into the caller's text and allocate nothing; the narrow and wide forms of the searches
 * share one template. The table lookups walk to an end entry and return the first match, so the
 * order of entries matters when ids, names or values repeat.
 */
#include <cstring>
#include <string>

#include "common/runtime/hex_digit.h"
#include "common/runtime/qe_text.h"

namespace {

template <typename C>
const C *FindOneOf(const C *s, const C *set) {
  // A null or empty set matches nothing, the same answer as a text without any of the characters.
  if (s == nullptr || set == nullptr || set[0] == 0) return nullptr;
  for (; *s != 0; s++) {
    for (const C *c = set; *c != 0; c++) {
      if (*c == *s) return s;
    }
  }
  return nullptr;
}

// Stops before NUL, LF or CR, so "ab\r\ncd" gives 2 and a text that starts with a line break gives
// 0.
template <typename C>
u32 OneLineLength(const C *s) {
  if (s == nullptr) return 0;
  u32 n = 0;
  while (s[n] != 0 && s[n] != 10 && s[n] != 13) n++;
  return n;
}

// Four hex digits at text[at], or -1.
long FourHexDigits(const std::string &text, size_t at) {
  long value = 0;
  for (size_t i = at; i < at + 4; i++) {
    int digit = qe::HexDigitValue(text[i]);
    if (digit < 0) return -1;
    // Each digit moves the earlier ones up four bits: "12ab" becomes 0x12AB.
    value = value << 4 | digit;
  }
  return value;
}

// The id behind "<tag>" at or after from: the four hex digits that follow it, or -1.
long IdAfter(const std::string &lower, const char *tag, size_t from, size_t *end) {
  size_t at = lower.find(tag, from);
  // The tag must be four characters long: a match then guarantees at + 4 <= size, so the
  // subtraction cannot wrap.
  if (at == std::string::npos || lower.size() - (at + 4) < 4) return -1;
  *end = at + 8;
  return FourHexDigits(lower, at + 4);
}

}  // namespace

QE_API const char *QeStrTrimLeftA(const char *s) {
  if (s == nullptr) return nullptr;
  while (*s != 0 && static_cast<signed char>(*s) < 33) s++;
  return s;
}

QE_API const wchar_t *QeStrTrimLeftW(const wchar_t *s) {
  if (s == nullptr) return nullptr;
  while (*s != 0 && static_cast<u32>(*s) < 33) s++;
  return s;
}

QE_API const char *QeStrFindOneOfCharA(const char *s, const char *set) { return FindOneOf(s, set); }
QE_API const wchar_t *QeStrFindOneOfCharW(const wchar_t *s, const wchar_t *set) { return FindOneOf(s, set); }
QE_API u32 QeStrGetOneLineLengthA(const char *s) { return OneLineLength(s); }
QE_API u32 QeStrGetOneLineLengthW(const wchar_t *s) { return OneLineLength(s); }

QE_API u32 QeGetVidPidFromName(const char *name, u32 *vidPid) {
  if (name == nullptr || name[0] == 0 || vidPid == nullptr) return 0;
  // Reads at most 1023 characters of name; ids beyond that are not found.
  std::string lower(name, strnlen(name, 1023));
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t afterVid = 0, afterPid = 0;
  long vid = IdAfter(lower, "vid_", 0, &afterVid);
  if (vid < 0) return 0;
  // Searching on from the end of the first id means that a "pid_" standing before "vid_" is not
  // used. "VID_1234&PID_ABCD" gives 0x1234ABCD.
  long pid = IdAfter(lower, "pid_", afterVid, &afterPid);
  if (pid < 0) return 0;
  *vidPid = static_cast<u32>(vid) << 16 | static_cast<u32>(pid);
  return 1;
}

// An entry with an empty name ends the table; a null table counts as empty.
QE_API const char *QeFindNameViaId(int id, const BlkIdNameTag *table) {
  for (; table != nullptr && table->name[0] != 0; table++) {
    if (table->id == id) return table->name;
  }
  return nullptr;
}

QE_API u32 QeFindIdViaName(const char *name, const BlkIdNameTag *table) {
  if (name == nullptr) return 0xFFFFFFFFu;
  for (; table != nullptr && table->name[0] != 0; table++) {
    // strncmp stays inside the name field even if it has no NUL. The length check refuses a longer
    // name that merely begins with the field's bytes.
    if (strncmp(table->name, name, sizeof table->name) == 0 && strlen(name) < sizeof table->name) {
      return static_cast<u32>(table->id);
    }
  }
  return 0xFFFFFFFFu;
}

namespace {
// Both fields must be all ones to end the table; an entry with just one such field is an ordinary
// entry.
bool EndOfValues(const BlkIdValueTag *entry) { return entry->id == 0xFFFFFFFFu && entry->value == 0xFFFFFFFFu; }
}  // namespace

// A stored value of 0xFFFFFFFF cannot be told from an id that is not found.
QE_API u32 QeFindValueViaId(u32 id, const BlkIdValueTag *table) {
  for (; table != nullptr && !EndOfValues(table); table++) {
    if (table->id == id) return table->value;
  }
  return 0xFFFFFFFFu;
}

QE_API u32 QeFindIdViaValue(u32 value, const BlkIdValueTag *table) {
  for (; table != nullptr && !EndOfValues(table); table++) {
    if (table->value == value) return table->id;
  }
  return 0xFFFFFFFFu;
}
