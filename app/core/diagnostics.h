#pragma once
// Diagnostic lines: standard output and the system log. No log file is written.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvessa {

void logLine(std::string_view line);

// A line that only someone following a run wants: always to the system log, to standard output only while
// traceLines(true) is in force (Orvessa's --trace).
void traceLine(std::string_view line);
void traceLines(bool onStandardOutput);

// Outside text as a log line may show it: control and non-ASCII bytes and the backslash escaped as \xHH, so
// that it can never start a line of its own nor pass for an escape; cut after `longest` bytes with "..." added.
std::string shownInLog(std::string_view text, size_t longest);

// Writes "page <- <script>" on standard output (the self-check's answers, --trace), with the script as a
// terminal may show it: the server's texts in it are escaped for the script, not for the terminal.
void printPageScript(std::string_view script);

// How much of an outside text (an address, a path, a message of another program) a log line shows.
inline constexpr size_t kLongestLoggedText = 4096;

}  // namespace orvessa
