#pragma once
// MD5 texts of files, the form in which the component list names installed files and packages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

// The path is not empty and a file or folder exists there.
bool findFile(const std::filesystem::path& path);

// 32 lower-case hexadecimal digits of the file's MD5, read in chunks of `chunkSize` bytes (0 means 8192);
// nothing when the file cannot be opened or a read fails.
std::optional<std::string> fileMd5HashWithPath(const std::filesystem::path& path, size_t chunkSize = 8192);

// The same, with the empty text for "no digest".
std::string fileMd5WithPath(const std::filesystem::path& path);

// Two MD5 texts name the same digest, whatever the letter case; the empty text (no digest) matches nothing.
bool sameMd5IgnoringCase(std::string_view a, std::string_view b);

// The MD5 text of bytes in memory (a download before it is written anywhere).
std::string bytesMd5(std::string_view bytes);

}  // namespace orvessa
