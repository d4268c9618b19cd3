// Trace facility: categories with a level, a head per line (category, time, level, source, process) and hex
// dumps. Nothing is written unless tracing was turned on (a setting of the library); callers never hand it
// PINs, keys or command data that holds them.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "karnelo/Bin/krn_types.h"

namespace LGN {

inline constexpr Tokra::u32 LGN_TRACE_NAME = 0x01;
inline constexpr Tokra::u32 LGN_TRACE_NAME_WIDE = 0x02;
inline constexpr Tokra::u32 LGN_TRACE_TIME = 0x04;
inline constexpr Tokra::u32 LGN_TRACE_FULL_PATH = 0x08;
inline constexpr Tokra::u32 LGN_TRACE_BASE_NAME = 0x10;
inline constexpr Tokra::u32 LGN_TRACE_PROCESS = 0x20;
inline constexpr Tokra::u32 LGN_TRACE_NO_LEVEL = 0x40;
inline constexpr Tokra::u32 LGN_TRACE_TO_FILE = 0x01000000;

struct CTraceCategory {
  Tokra::u32 flags;
  Tokra::u32 level;
  const char* name;
  const char* filePath;  // used with LGN_TRACE_TO_FILE
};

extern CTraceCategory lgnTraceGeneral;
extern CTraceCategory g_TokenTrace;

void SetTraceEnabled(bool on);
bool IsTraceEnabled();

// Where finished lines go when they do not go to a file; null restores standard output.
using TraceSink = void (*)(const char* text, size_t length);
void SetTraceSink(TraceSink sink);

// Writes the head of a line into out (at most room bytes with the NUL); answers its length.
size_t FormatTraceHead(char* out, size_t room, const CTraceCategory& category, Tokra::u32 level,
                       const char* file, int line);

// Lines of at most 16 bytes: a tab, "%02X " per byte, a line feed; no head.
void TraceHex(const CTraceCategory& category, const void* data, int length);

class CTraceFileAndLineInfo {
 public:
  CTraceFileAndLineInfo(const char* file, int line) : m_file(file), m_line(line) {}
  void operator()(const CTraceCategory& category, Tokra::u32 level, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));

 private:
  const char* m_file;
  int m_line;
};

// Function-scope trace: messages at the scope's level and, when a function name is set, a leave line that
// reports the scope's error code.
class CTrace {
 public:
  CTrace(const char* file, int line, const CTraceCategory& category, Tokra::u32 level, Tokra::u32 code = 0,
         const char* function = nullptr);
  ~CTrace();
  CTrace(const CTrace&) = delete;
  CTrace& operator=(const CTrace&) = delete;

  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void WriteHex(Tokra::u32 level, const char* label, const void* data, int length) const;
  void SetError(Tokra::u32 code) { m_code = code; }

 private:
  const char* m_file;
  int m_line;
  const CTraceCategory& m_category;
  Tokra::u32 m_level;
  Tokra::u32 m_code;
  const char* m_function;
};

struct FileTraitsTrace {
  // Appends to the file (mode "a+b"); an open failure raises 0x80004005.
  static void Append(const char* path, const void* data, size_t length);
};

struct ChTraitsEx {
  // Formats into the buffer, never beyond room bytes (NUL included); answers the length written.
  static int FormatNP(char* buffer, size_t room, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

}  // namespace LGN
