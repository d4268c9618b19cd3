#pragma once
// Diagnostic lines: standard output and the system log. No log file is written.
#include <string_view>

namespace orvessa {

void logLine(std::string_view line);

}  // namespace orvessa
