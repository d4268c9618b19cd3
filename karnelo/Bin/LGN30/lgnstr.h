// Character string on the copy-on-write buffer: always zero-terminated, with formatting and trimming.
#pragma once

#include <cstdarg>

#include "karnelo/Bin/LGN30/lgnbuffer.h"

namespace LGN {

class CStringT : public CSimpleBufferT<char> {
 public:
  CStringT() = default;
  CStringT(const char* text);  // NOLINT: strings convert from C text as the callers expect
  CStringT(const char* text, int n) : CSimpleBufferT<char>(text, n) {}

  void SetString(const char* text);
  void SetString(const char* text, int n) { SetCBuffer(text, n); }
  const char* GetString() const { return GetData(); }
  operator const char*() const { return GetData(); }  // NOLINT

  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args);
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Append(const char* text);
  using CSimpleBufferT<char>::Append;

  // Removes trailing characters for which isspace is true.
  void TrimRight();

  bool operator==(const char* text) const;
};

}  // namespace LGN
