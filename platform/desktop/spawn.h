#pragma once
// Starting a program with an argument vector: no shell ever sees the arguments.
#include <string>
#include <vector>

namespace talv::desktop {

// Starts argv[0] (looked up in PATH when it has no '/') with the given arguments and the caller's environment.
// Returns the child's process id, or -1 when it could not be started.
int spawnProcess(const std::vector<std::string>& argv);

// Starts the program and leaves its end to a detached reaper thread, so no zombie stays behind.
bool spawnDetached(const std::vector<std::string>& argv);

// Starts the program and waits for it; returns its exit status, or -1 when it could not be started or was killed.
int spawnAndWait(const std::vector<std::string>& argv);

}  // namespace talv::desktop
