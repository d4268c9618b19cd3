// Reads one string value of the top-level dictionary of an XML property list (the key tool's Info.plist).
#pragma once

#include <optional>
#include <string>

namespace vemora {

// The value of <key>key</key><string>value</string>, the predefined entities decoded; nullopt when the file is
// missing, not a regular file, larger than 1 MiB, not an XML property list, or has no such string.
std::optional<std::string> readPlistString(const std::string &path, const std::string &key);
// The same over the text of the property list (also nullopt for a text larger than 1 MiB).
std::optional<std::string> plistStringFromXml(const std::string &xml, const std::string &key);

}  // namespace vemora
