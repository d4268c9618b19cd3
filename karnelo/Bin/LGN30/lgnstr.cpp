/*
 * Adds C-text conversion, printf formatting, trimming and comparison to the character buffer that
 * holds the string. Formatting goes through one helper that measures the text, grows the buffer
 * and then writes at an offset: 0 replaces the string, the current length appends. Lengths are
 * kept as int, so oversized text is refused with an exception before it is stored.
 */
#include "karnelo/Bin/LGN30/lgnstr.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace LGN {

namespace {
int CheckedLength(const char* text) {
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(INT32_MAX - 16)) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
  return static_cast<int>(n);
}

// Formats into the string from offset `at`, growing it to hold the whole text.
void FormatAt(CStringT& s, int at, const char* format, va_list args) {
  if (format == nullptr) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
  // The first vsnprintf consumes its argument list, so measuring works on a copy and args stays
  // fresh for the real write.
  va_list measure;
  va_copy(measure, args);
  int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0 || needed > INT32_MAX - 16 - at) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
  char* out = s.GetBuffer(at + needed);
  std::vsnprintf(out + at, static_cast<size_t>(needed) + 1, format, args);
  s.SetLength(at + needed);
}
}  // namespace

CStringT::CStringT(const char* text) {
  if (text != nullptr) SetString(text);
}

void CStringT::SetString(const char* text) {
  if (text == nullptr) {
    Empty();
    return;
  }
  SetCBuffer(text, CheckedLength(text));
}

void CStringT::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    FormatV(format, args);
  } catch (...) {
    // FormatV can raise, and va_end has to run on that path too.
    va_end(args);
    throw;
  }
  va_end(args);
}

void CStringT::FormatV(const char* format, va_list args) { FormatAt(*this, 0, format, args); }

void CStringT::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    FormatAt(*this, GetLength(), format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void CStringT::Append(const char* text) {
  if (text != nullptr) Append(text, CheckedLength(text));
}

void CStringT::TrimRight() {
  int n = GetLength();
  const char* text = GetData();
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  if (n != GetLength()) Truncate(n);
}

bool CStringT::operator==(const char* text) const {
  if (text == nullptr) return false;
  // Lengths are compared first, so a string with an embedded NUL never equals C text: its length
  // counts the NUL while strlen stops there.
  return std::strlen(text) == static_cast<size_t>(GetLength()) && std::memcmp(text, GetData(), GetLength()) == 0;
}

}  // namespace LGN
