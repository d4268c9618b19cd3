// The vendors' key tools, middleware and frameworks that the key libraries look for. They sit at fixed
// paths of the vendors' own layout below a root folder: "/" unless the library's setting names another one
// (tests build a fake tree in a temporary folder). A tool's version is the "CFBundleShortVersionString" of
// the property list in its bundle, XML or binary. Texts go to callers' fixed buffers cut at a character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talv::keytool {

inline constexpr char kVersionKey[] = "CFBundleShortVersionString";
inline constexpr size_t kMaxPlistBytes = 1u << 20;

// The root folder: `configured` when it is set and not empty, "/" otherwise.
std::string DriversRoot(const char *configured);
// The absolute vendor path `path` below `root` ("/" or empty leaves it as it is).
std::string UnderRoot(std::string_view root, std::string_view path);
// A file or folder exists at path.
bool Exists(const std::string &path);

// The string value of the key in the top-level dictionary of the property list at path, XML or binary; nothing
// when the file is missing, is not a regular file of at most kMaxPlistBytes (a pipe or device is never waited
// on), is not such a list, or lacks the key (or its value is not a string).
std::optional<std::string> ReadPlistString(const std::string &path, std::string_view key);
// The same, from the text of the list. A list larger than kMaxPlistBytes, or one that declares anything in an
// internal subset (entities), is not such a list.
std::optional<std::string> PlistStringFromXml(std::string_view xml, std::string_view key);
// The same, from the bytes of a binary property list ("bplist00"): string values in ASCII or UTF-16 (given as
// UTF-8). Bytes that are not such a list, or whose offsets, counts or references point outside it, give nothing.
std::optional<std::string> PlistStringFromBinary(std::string_view bytes, std::string_view key);
// The bytes begin like a binary property list.
bool IsBinaryPlist(std::string_view bytes);
// The version of the bundle at path: the version key of "<bundle>/Contents/Info.plist".
std::optional<std::string> BundleVersion(const std::string &bundle);

// Copies text into a buffer of `room` bytes with its NUL, cut at a UTF-8 character boundary when it does not
// fit. Answers the bytes copied without the NUL; a null buffer or no room copies nothing.
size_t CopyTextCut(char *out, size_t room, std::string_view text);

}  // namespace talv::keytool
