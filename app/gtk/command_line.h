#pragma once
// Orvessa's command line: its options, and the one way a bad option is refused (named on standard error, exit
// status 2), so a typo stops at once with a reason instead of running with settings nobody asked for.
#include <cstdio>
#include <optional>
#include <string>

#include "app/gtk/application.h"

namespace orvessa::gtk {

struct CommandLine {
  ApplicationOptions options;
  std::optional<std::string> bankHost;  // --bank-host; none: the setting decides
  bool selfCheck = false;
  bool help = false;
  std::string error;     // why the line was refused, naming the option; empty when it was understood
};

CommandLine parseCommandLine(int argc, const char* const* argv);

void printUsage(std::FILE* out);

// Prints "orvessa: <error>" and a pointer to --help on standard error; answers the exit status 2.
int refuseCommandLine(const std::string& error);

}  // namespace orvessa::gtk
