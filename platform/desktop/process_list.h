#pragma once
// Whether a program runs: the process list of /proc, by the file name of each process's executable.
#include <filesystem>
#include <string_view>

namespace talv::desktop {

// True when a running process's executable has exactly this file name (the text after the last '/').
// Processes whose executable cannot be read (other users', kernel threads) are passed over.
bool isProcessRunning(std::string_view name, const std::filesystem::path& proc = "/proc");

}  // namespace talv::desktop
