/*
 * Sends each diagnostic line to the system log and, depending on the caller or the trace switch,
 * to standard output as well. Page scripts go to standard output alone.
 */
#include "app/core/diagnostics.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "app/core/js_text.h"
#include "platform/text/shown_in_log.h"

namespace orvessa {

namespace {

// Atomic, because lines may be written on other threads while the switch changes.
std::atomic<bool> tracedOnStandardOutput{false};

void writeLine(std::string_view line, bool onStandardOutput) {
  std::string text(line);
  if (onStandardOutput) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  // The fixed "%s" keeps percent signs in the line from being read as conversions.
  syslog(LOG_INFO, "%s", text.c_str());
}

}  // namespace

void logLine(std::string_view line) { writeLine(line, true); }

void traceLine(std::string_view line) { writeLine(line, tracedOnStandardOutput); }

void traceLines(bool onStandardOutput) { tracedOnStandardOutput = onStandardOutput; }

void printPageScript(std::string_view script) {
  std::printf("page <- %s\n", scriptShownOnTerminal(script).c_str());
  std::fflush(stdout);
}

std::string shownInLog(std::string_view text, size_t longest) { return talv::text::ShownInLog(text, longest); }

}  // namespace orvessa
