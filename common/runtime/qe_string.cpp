/*
 * Bounded copying, joining, formatting, comparing and case conversion for narrow and wide text.
 * The exported functions are mostly thin wrappers: each narrow and wide pair of copy, join and
 * case functions runs through one template, so both widths follow the same rules. BoundedLength
 * underlies joining, the limited length queries and the bounded separator replacement, where an
 * answer equal to the limit means that no terminator was found. Wide formatting also switches the
 * calling thread to a UTF-8 locale for the length of the call.
 */
#include "common/runtime/qe_string.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <strings.h>

#include "common/runtime/qe_result.h"

namespace {

// Answers max when no terminator lies in the first max characters: "abc" gives 3 for both max 3
// and max 4, so callers compare the answer with their limit. The limit is tested before s[n] is
// read.
template <typename C>
u64 BoundedLength(const C *s, u64 max) {
  u64 n = 0;
  while (n < max && s[n] != 0) n++;
  return n;
}

// Copies at most room characters of src to dst and terminates; true when all of src fit.
template <typename C>
bool CopyTerminated(C *dst, u64 room, const C *src) {
  // dst must hold room + 1 characters, because the terminator may land on dst[room].
  u64 n = 0;
  while (n < room && src[n] != 0) {
    dst[n] = src[n];
    n++;
  }
  dst[n] = 0;
  // The loop stopped at the end of src or at a full buffer, and this character tells which. With
  // room 3, "abc" stops on its terminator and fits; "abcd" leaves "abc" and stops on 'd', so it
  // was cut.
  return src[n] == 0;
}

template <typename C>
u32 Copy(C *dst, u64 size, const C *src) {
  // Size 0 must be refused here, since size - 1 would wrap to a huge room.
  if (dst == nullptr || src == nullptr || size == 0) return 0;
  return CopyTerminated(dst, size - 1, src) ? 1 : 0;
}

template <typename C>
u32 Cat(C *dst, u64 size, const C *src) {
  if (dst == nullptr || src == nullptr || size == 0) return 0;
  u64 used = BoundedLength(dst, size);
  if (used == size) return 0;  // no terminator inside the buffer: it is already full
  // Adding nothing succeeds even when the buffer is full up to its terminator, so this test comes
  // before the one for free room.
  if (src[0] == 0) return 1;
  if (used == size - 1) return 0;
  // With size 8 and "abc" in dst, used is 3 and the room is 4: "defg" fits exactly, while "defgh"
  // is cut to "defg" and answers 0.
  return CopyTerminated(dst + used, size - 1 - used, src) ? 1 : 0;
}

template <typename C, typename Convert>
C *ConvertCase(C *s, u64 max, Convert convert) {
  if (s == nullptr) return s;
  for (u64 i = 0; i < max && s[i] != 0; i++) s[i] = static_cast<C>(convert(s[i]));
  return s;
}

// Per-call locale for wide formatting; the C.UTF-8 locale stands in where en_US.UTF-8 is not generated.
class FormatLocale {
 public:
  // uselocale changes the calling thread only, so other threads keep their locale. If neither
  // locale can be made, the thread's current one stays in force.
  FormatLocale() {
    locale_ = newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    if (locale_ == static_cast<locale_t>(0)) locale_ = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~FormatLocale() {
    if (locale_ == static_cast<locale_t>(0)) return;
    // The thread must leave the locale before it is freed; a locale still in use may not be
    // released.
    uselocale(previous_);
    freelocale(locale_);
  }
  // A copy would restore and free the same locale a second time.
  FormatLocale(const FormatLocale &) = delete;
  FormatLocale &operator=(const FormatLocale &) = delete;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

QE_API u32 QeStrCopy(char *dst, u64 size, const char *src) { return Copy(dst, size, src); }
QE_API u32 QeWcsCopy(wchar_t *dst, u64 size, const wchar_t *src) { return Copy(dst, size, src); }
QE_API u32 QeStrCat(char *dst, u64 size, const char *src) { return Cat(dst, size, src); }
QE_API u32 QeWcsCat(wchar_t *dst, u64 size, const wchar_t *src) { return Cat(dst, size, src); }

QE_API u32 QeStrVPrintf(char *dst, u64 size, const char *fmt, va_list args) {
  if (dst == nullptr || fmt == nullptr || size == 0) return 0;
  int n = std::vsnprintf(dst, size, fmt, args);
  if (n < 0) {
    // After a format error the content of dst is not defined, so it is emptied.
    dst[0] = 0;
    return 0;
  }
  // vsnprintf answers the length the whole text needs, without its terminator. With size 8, 7 fits
  // and 8 was cut.
  return static_cast<u64>(n) < size ? 1 : 0;
}

QE_API u32 QeStrPrintf(char *dst, u64 size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  u32 ok = QeStrVPrintf(dst, size, fmt, args);
  va_end(args);
  return ok;
}

QE_API u32 QeWcsVPrintf(wchar_t *dst, u64 size, const wchar_t *fmt, va_list args) {
  if (dst == nullptr || fmt == nullptr || size == 0) return 0;
  // Must live until the formatting is done: %s arguments are decoded from multibyte text under the
  // thread's locale.
  FormatLocale locale;
  // vswprintf answers -1 both for a cut text and for an encoding failure; either way the text is ended
  // inside the buffer.
  int n = std::vswprintf(dst, size, fmt, args);
  if (n < 0) {
    dst[size - 1] = 0;
    return 0;
  }
  return 1;
}

QE_API u32 QeWcsPrintf(wchar_t *dst, u64 size, const wchar_t *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  u32 ok = QeWcsVPrintf(dst, size, fmt, args);
  va_end(args);
  return ok;
}

// In these four compares only the sign of the answer has a meaning, and NULL equals "".
QE_API i32 QeStrCmp(const char *a, const char *b) { return std::strcmp(a ? a : "", b ? b : ""); }
QE_API i32 QeStrICmp(const char *a, const char *b) { return strcasecmp(a ? a : "", b ? b : ""); }
QE_API i32 QeWcsCmp(const wchar_t *a, const wchar_t *b) { return std::wcscmp(a ? a : L"", b ? b : L""); }
QE_API i32 QeWcsICmp(const wchar_t *a, const wchar_t *b) { return wcscasecmp(a ? a : L"", b ? b : L""); }

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 sequences pass through
// untouched. The wide forms below use towlower and towupper, which follow the current locale.
QE_API char *QeStrLower(char *s, u64 max) {
  return ConvertCase(s, max, [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
}
QE_API char *QeStrUpper(char *s, u64 max) {
  return ConvertCase(s, max, [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
}
QE_API wchar_t *QeWcsLower(wchar_t *s, u64 max) { return ConvertCase(s, max, std::towlower); }
QE_API wchar_t *QeWcsUpper(wchar_t *s, u64 max) { return ConvertCase(s, max, std::towupper); }

// Pass the text first and NULL afterwards, with the same save. The text is modified, since
// strtok_r writes a terminator over the delimiter that ends a token.
QE_API char *QeStrTok(char *s, const char *delim, char **save) {
  if (delim == nullptr || save == nullptr) return nullptr;
  // Continuing needs a saved position; without one strtok_r would have no text to read.
  if (s == nullptr && *save == nullptr) return nullptr;
  return strtok_r(s, delim, save);
}

QE_API u32 QeStrlen(const char *s) { return s == nullptr ? 0 : static_cast<u32>(std::strlen(s)); }
QE_API u32 QeWcslen(const wchar_t *s) { return s == nullptr ? 0 : static_cast<u32>(std::wcslen(s)); }
QE_API u32 QeStrnlen(const char *s, u32 max) { return s == nullptr ? 0 : static_cast<u32>(BoundedLength(s, max)); }
QE_API u32 QeWcsnlen(const wchar_t *s, u32 max) {
  return s == nullptr ? 0 : static_cast<u32>(BoundedLength(s, max));
}

namespace {
// The mapping is not reversible: "a/b" and "aAb" both become "aAb".
char ReplaceSeparator(char c) { return c == '/' || c == '\\' ? 'A' : c; }
}  // namespace

// dst needs room for the length of src plus the terminator. Working in place with src == dst is
// possible, as each character is read before it is written.
QE_API void QeStringReplaceChar(const char *src, char *dst) {
  if (src == nullptr || dst == nullptr) return;
  size_t i = 0;
  for (; src[i] != 0; i++) dst[i] = ReplaceSeparator(src[i]);
  dst[i] = 0;
}

u32 QeStringReplaceCharBounded(const char *src, char *dst, u64 dstSize) {
  if (src == nullptr || dst == nullptr || dstSize == 0) return QE_ERR_INVALID_PARAM;
  // The search stops at dstSize, so len == dstSize means the terminator has no room. With dstSize
  // 4, "a/b" has length 3 and is converted; "abcd" reaches 4 and is refused before any of it is
  // copied.
  u64 len = BoundedLength(src, dstSize);
  if (len == dstSize) {
    dst[0] = 0;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  for (u64 i = 0; i < len; i++) dst[i] = ReplaceSeparator(src[i]);
  dst[len] = 0;
  return QE_OK;
}
