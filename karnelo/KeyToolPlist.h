// Version of the vendor's key tool, from its XML property list.
#pragma once

#include <optional>
#include <string>


namespace Tokra {

inline constexpr const char* KEY_TOOL_PLIST = "Applications/KRN_TALV_UsbKeyTools.app/Contents/Info.plist";
inline constexpr const char* KEY_TOOL_VERSION_KEY = "CFBundleShortVersionString";

// The string value of the key in the top-level dictionary of the XML property list at path; nothing when the
// file cannot be read, is not such a list, or lacks the key (or its value is not a string).
std::optional<std::string> ReadPlistString(const std::string& path, const char* key);

// The same, from the text of the list. A list larger than 1 MiB, or one that declares anything in an internal
// subset (entities), is not such a list.
std::optional<std::string> PlistStringFromXml(const std::string& xml, const char* key);

// Copies text into a buffer of `room` bytes with its NUL, cut at a UTF-8 character boundary when it does not
// fit. Answers the bytes copied without the NUL.
size_t CopyTextCut(char* out, size_t room, const std::string& text);

}  // namespace Tokra
