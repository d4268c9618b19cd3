// Whether the outside token daemon runs, from the process list.
#pragma once

#include <string>

namespace Tokra {

inline constexpr const char* TOKRA_DAEMON_NAME = "TokraMonitor_TALV";

// True when a process under procRoot (normally /proc) was started as the program of that exact name (the
// base name of its first argument). A process that merely mentions the name, such as an editor opened on
// a file of that name, does not count.
bool IsProcessRunning(const std::string& procRoot, const std::string& programName);

}  // namespace Tokra
