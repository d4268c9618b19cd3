// Reading a small file that another program put in place (a tool's property list, a strings table): only a
// regular file, opened without waiting and checked on the open file, and never more than the bound, even when
// the file grows while it is read or reports a size it does not have (as files under /proc do).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace talv::files {

// The whole file, or nothing when it cannot be opened, is no regular file, or holds more than `largest` bytes.
std::optional<std::string> ReadSmallFile(const std::string &path, size_t largest);

}  // namespace talv::files
