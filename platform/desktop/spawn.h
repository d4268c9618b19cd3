#pragma once
// Starting a program with an argument vector: no shell ever sees the arguments.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talv::desktop {

// Starts argv[0] (looked up in PATH when it has no '/') with the given arguments and the caller's environment.
// Returns the child's process id, or -1 when it could not be started.
int spawnProcess(const std::vector<std::string>& argv);

// Starts the program and leaves its end to a detached reaper thread, so no zombie stays behind.
bool spawnDetached(const std::vector<std::string>& argv);

// Starts the program and waits for it; returns its exit status, or -1 when it could not be started or was killed.
int spawnAndWait(const std::vector<std::string>& argv);

// Starts the program with its standard output on a pipe and hands the output to `onChunk` in pieces of at most
// `chunkSize` bytes as they arrive. With `onErrorChunk`, its standard error goes to a pipe of its own whose
// pieces that receiver gets in the same way (both are read as they come, so neither can stall the program);
// without it, the program writes to the caller's standard error. Returns the exit status once the program has
// ended and closed its output, -1 when it could not be started or was killed.
int spawnWithOutput(const std::vector<std::string>& argv, size_t chunkSize,
                    const std::function<void(std::string_view chunk)>& onChunk,
                    const std::function<void(std::string_view chunk)>& onErrorChunk = {});

}  // namespace talv::desktop
