/*
 * Builds trace lines in stack buffers and sends them to a file, an installed sink or standard
 * output. A message passes the switch and level test in Wanted, WriteLine joins its head and text,
 * and Output picks the destination. The switch and the sink are process-wide atomics, while the
 * categories are plain globals that callers can change. Text too long for its buffer is cut, not
 * refused.
 */
#include "karnelo/Bin/LGN30/lgntrace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"

namespace LGN {

// The flags 0x11 give the name and the base name of the source file; 0x15 below adds the time.
CTraceCategory lgnTraceGeneral{0x11, 4, "TraceGeneral", nullptr};
CTraceCategory g_TokenTrace{0x15, 5, "TOKEN", nullptr};

namespace {
constexpr size_t kHeadRoom = 1024;
constexpr size_t kLineRoom = 2048;

std::atomic<bool> g_traceOn{false};
std::atomic<TraceSink> g_sink{nullptr};

// A line is written when its level is not above the category's: with category level 4, level 3
// passes and level 5 does not.
bool Wanted(const CTraceCategory& category, Tokra::u32 level) {
  return g_traceOn.load(std::memory_order_relaxed) && level <= category.level;
}

void Output(const CTraceCategory& category, const char* text, size_t length) {
  if (length == 0) return;
  // A category with a file path bypasses the sink, even when the file cannot be opened.
  if ((category.flags & LGN_TRACE_TO_FILE) && category.filePath != nullptr) {
    try {
      FileTraitsTrace::Append(category.filePath, text, length);
    } catch (const CLgnException&) {
      // A trace file that cannot be opened loses the line; tracing never fails the caller.
    }
    return;
  }
  // Loaded once into a local, so a concurrent SetTraceSink(nullptr) cannot clear it between the
  // test and the call.
  if (TraceSink sink = g_sink.load()) {
    sink(text, length);
  } else {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
  }
}

size_t AppendBounded(char* out, size_t used, size_t room, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
size_t AppendBounded(char* out, size_t used, size_t room, const char* format, ...) {
  if (used + 1 >= room) return used;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out + used, room - used, format, args);
  va_end(args);
  if (n < 0) return used;
  // vsnprintf answers the length the full text would have had, so a cut text is clamped to what
  // the buffer holds: room 10 with 4 used and 20 more wanted gives 9.
  return std::min(used + static_cast<size_t>(n), room - 1);
}

// Head, message (and line feed) into one line of at most kLineRoom bytes.
void WriteLine(const CTraceCategory& category, Tokra::u32 level, const char* file, int line, bool head,
               const char* format, va_list args, bool lineFeed) {
  char text[kLineRoom];
  // The head may take at most half of the buffer, which leaves at least 1024 bytes for the
  // message.
  size_t used = head ? FormatTraceHead(text, kHeadRoom, category, level, file, line) : 0;
  text[used] = '\0';
  int n = std::vsnprintf(text + used, sizeof text - used, format, args);
  if (n > 0) used = std::min(used + static_cast<size_t>(n), sizeof text - 1);
  // The line feed may replace the final NUL, so a sink must go by the length. A message that fills
  // the buffer gets no line feed.
  if (lineFeed && used < sizeof text - 1) text[used++] = '\n';
  Output(category, text, used);
}

void WriteLineF(const CTraceCategory& category, Tokra::u32 level, const char* file, int line, bool head,
                bool lineFeed, const char* format, ...) __attribute__((format(printf, 7, 8)));
void WriteLineF(const CTraceCategory& category, Tokra::u32 level, const char* file, int line, bool head,
                bool lineFeed, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(category, level, file, line, head, format, args, lineFeed);
  va_end(args);
}
}  // namespace

void SetTraceEnabled(bool on) { g_traceOn.store(on); }
bool IsTraceEnabled() { return g_traceOn.load(); }
void SetTraceSink(TraceSink sink) { g_sink.store(sink); }

// Appends the parts chosen by the category's flags in a fixed order. A part that does not fit is
// cut and later ones are dropped, so the result stays terminated within room.
size_t FormatTraceHead(char* out, size_t room, const CTraceCategory& category, Tokra::u32 level,
                       const char* file, int line) {
  if (room == 0) return 0;
  out[0] = '\0';
  size_t used = 0;
  const Tokra::u32 flags = category.flags;
  if (flags & LGN_TRACE_NAME) used = AppendBounded(out, used, room, "[%s]", category.name);
  if (flags & LGN_TRACE_NAME_WIDE) used = AppendBounded(out, used, room, "[%s]", category.name);
  if (flags & LGN_TRACE_TIME) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    used = AppendBounded(out, used, room, "[%02d,%02d:%02d:%02d.%03d]", local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, 0);
  }
  if (!(flags & LGN_TRACE_NO_LEVEL)) used = AppendBounded(out, used, room, "[Level:%d]", static_cast<int>(level));
  if (file != nullptr) {
    // The full path wins when both path flags are set.
    if (flags & LGN_TRACE_FULL_PATH) {
      used = AppendBounded(out, used, room, "[%s(%d)]", file, line);
    } else if (flags & LGN_TRACE_BASE_NAME) {
      const char* slash = std::strrchr(file, '/');
      used = AppendBounded(out, used, room, "[%s(%d)]", slash != nullptr ? slash + 1 : file, line);
    }
  }
  if (flags & LGN_TRACE_PROCESS) {
    used = AppendBounded(out, used, room, "[PID:%d][TID:%d]", static_cast<int>(getpid()),
                         static_cast<int>(syscall(SYS_gettid)));
  }
  return used;
}

// Checks just the global switch and not a level; callers that want a level test make it first, as
// WriteHex does.
void TraceHex(const CTraceCategory& category, const void* data, int length) {
  if (length <= 0 || data == nullptr || !g_traceOn.load(std::memory_order_relaxed)) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int at = 0; at < length; at += 16) {
    // A full line needs a tab, 48 characters and a line feed, 50 bytes, and snprintf's NUL still
    // fits. For 20 bytes of data the first line shows 16 and the second 4.
    char text[8 + 16 * 3];
    size_t used = 0;
    text[used++] = '\t';
    for (int i = at; i < length && i < at + 16; ++i) {
      std::snprintf(text + used, sizeof text - used, "%02X ", bytes[i]);
      used += 3;
    }
    text[used++] = '\n';
    Output(category, text, used);
  }
}

void CTraceFileAndLineInfo::operator()(const CTraceCategory& category, Tokra::u32 level, const char* format,
                                       ...) const {
  if (!Wanted(category, level) || format == nullptr) return;
  va_list args;
  va_start(args, format);
  // No line feed is added here, unlike in CTrace::operator(); the format has to bring its own.
  WriteLine(category, level, m_file, m_line, true, format, args, false);
  va_end(args);
}

CTrace::CTrace(const char* file, int line, const CTraceCategory& category, Tokra::u32 level, Tokra::u32 code,
               const char* function)
    : m_file(file), m_line(line), m_category(category), m_level(level), m_code(code), m_function(function) {}

// Success is reported at the scope's own level, an error at level 3. A level 5 scope in a level 4
// category is thus silent on success but still reports failures.
CTrace::~CTrace() {
  if (m_function == nullptr) return;
  if (m_code == 0) {
    if (Wanted(m_category, m_level))
      WriteLineF(m_category, m_level, m_file, m_line, true, false, "<Function %s Leave> OK\n\n", m_function);
  } else if (Wanted(m_category, 3)) {
    WriteLineF(m_category, 3, m_file, m_line, true, false, "<Function %s Leave> Error!!!=0x%0x(%d)\n\n",
               m_function, m_code, static_cast<int>(m_code));
  }
}

void CTrace::operator()(const char* format, ...) const {
  if (!Wanted(m_category, m_level) || format == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteLine(m_category, m_level, m_file, m_line, true, format, args, true);
  va_end(args);
}

void CTrace::WriteHex(Tokra::u32 level, const char* label, const void* data, int length) const {
  if (!Wanted(m_category, level)) return;
  // Up to 16 bytes follow the label on the same line; longer data starts on a line of its own.
  WriteLineF(m_category, level, m_file, m_line, true, false, "%s(0x%08X):%s", label != nullptr ? label : "",
             static_cast<unsigned>(length < 0 ? 0 : length), (length >= 1 && length <= 16) ? "" : "\n");
  TraceHex(m_category, data, length);
}

void FileTraitsTrace::Append(const char* path, const void* data, size_t length) {
  FILE* file = path != nullptr ? std::fopen(path, "a+b") : nullptr;
  if (file == nullptr) ThrowLgnException(Tokra::LGN_E_FAIL);
  std::fwrite(data, 1, length, file);
  std::fclose(file);
}

int ChTraitsEx::FormatNP(char* buffer, size_t room, const char* format, ...) {
  if (buffer == nullptr || room == 0 || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, room, format, args);
  va_end(args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // Answers what was stored, not what was wanted: 10 characters into room 8 give 7.
  return static_cast<int>(std::min(static_cast<size_t>(n), room - 1));
}

}  // namespace LGN
