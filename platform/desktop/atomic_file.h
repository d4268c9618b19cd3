#pragma once
// Replacing a file as a whole: readers see the old content or the new one, never a part.
#include <filesystem>
#include <string_view>

namespace talv::desktop {

// Writes the bytes beside the target (a temporary file in the same folder), flushes them to disk and moves the
// file into place. The file gets mode 0600. False, with the target untouched, when any step fails.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace talv::desktop
