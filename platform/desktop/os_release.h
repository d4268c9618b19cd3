#pragma once
// The operating system's version, read from os-release (the freedesktop file that every distribution ships).
#include <filesystem>
#include <string>
#include <string_view>

namespace talv::desktop {

struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// Reads VERSION_ID from os-release text ("12", "22.04", "\"3.18.4\""). Missing or unreadable parts are 0.
OsVersion parseOsRelease(std::string_view text);

// Reads /etc/os-release, falling back to /usr/lib/os-release. Without either file the version is 0.0.0.
OsVersion readOsVersion(const std::filesystem::path& primary = "/etc/os-release",
                        const std::filesystem::path& fallback = "/usr/lib/os-release");

// "major.minor.patch" with decimal numbers.
std::string formatOsVersion(const OsVersion& version);

}  // namespace talv::desktop
