#pragma once
// Replacing a file as a whole: readers see the old content or the new one, never a part. Saving a new file
// beside others without ever replacing one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace talv::desktop {

// Writes the bytes beside the target (a temporary file in the same folder), flushes them to disk and moves the
// file into place. The file gets mode 0600. False, with the target untouched, when any step fails.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// How many other names writeNewFile tries when the name is taken: "name (1).ext" to "name (999).ext".
inline constexpr int kFreeNameAttempts = 999;

// Writes the bytes as a new file of the folder (mode 0600) under the name, or, when a file of that name exists,
// under the first free name "stem (n).ext" as a browser does; an existing file is never replaced. The bytes go
// first into a hidden temporary file of the folder (".download-" and six random characters, made by an exclusive
// create) and are flushed to disk; the temporary file is then moved under the name without replacing: by a
// rename that refuses to replace, else by a hard link. A file system with neither (a network share, FAT) gets
// the name reserved by an exclusive create of an empty file and the temporary file renamed onto it, once the
// name is seen to still hold that empty file; a file another process puts in its place in the moment between
// that look and the rename is replaced. The name never holds a part of the bytes: a process killed mid-save
// leaves at most the hidden temporary file and, on a file system of the last kind, an empty file under the
// name. A failure removes only the files this call made. The path written, or nothing when a step or every
// name failed; then `error` (when given) says why: the system's error of the step, or file_exists when every
// name was taken.
std::optional<std::filesystem::path> writeNewFile(const std::filesystem::path& folder, const std::string& name,
                                                  std::string_view bytes, std::error_code* error = nullptr);

// The longest name writeNewFile can give a file of the folder: what its file system takes (pathconf), less the
// room that the numbering " (999)" needs.
size_t longestNewFileName(const std::filesystem::path& folder);

// The n-th other name for a taken file name: "a.deb" -> "a (n).deb", ".bashrc" and "a" -> ".bashrc (n)", "a (n)".
std::string numberedName(const std::string& name, int n);

}  // namespace talv::desktop
