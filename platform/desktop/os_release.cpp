/*
 * Turns the VERSION_ID line of an os-release file into three numbers. The reader picks the first
 * file that opens and passes its whole text to the parser, which walks it line by line, strips
 * blanks and quotes and takes up to three numbers separated by dots.
 */
#include "platform/desktop/os_release.h"

#include <fstream>
#include <sstream>

namespace talv::desktop {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view s) {
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// Reads a decimal number at the start of s (at most 9 digits, so it always fits) and moves s past it.
int takeNumber(std::string_view& s) {
  int value = 0;
  size_t digits = 0;
  while (digits < s.size() && digits < 9 && s[digits] >= '0' && s[digits] <= '9') {
    value = value * 10 + (s[digits] - '0');
    ++digits;
  }
  s.remove_prefix(digits);
  return value;
}

}  // namespace

OsVersion parseOsRelease(std::string_view text) {
  OsVersion version;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    constexpr std::string_view key = "VERSION_ID=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view value = unquote(trim(line.substr(key.size())));
    int* parts[] = {&version.major, &version.minor, &version.patch};
    // For 22.04 this stores 22, then 4, and breaks on the empty rest, so patch keeps its 0. A
    // tenth digit in a row ends the parsing as well.
    for (int* part : parts) {
      *part = takeNumber(value);
      if (value.empty() || value.front() != '.') break;
      value.remove_prefix(1);
    }
  }
  return version;
}

OsVersion readOsVersion(const std::filesystem::path& primary, const std::filesystem::path& fallback) {
  for (const auto& path : {primary, fallback}) {
    std::ifstream in(path);
    // Only a file that fails to open leads to the fallback; one without VERSION_ID gives 0.0.0.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return parseOsRelease(text.str());
  }
  return {};
}

std::string formatOsVersion(const OsVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

}  // namespace talv::desktop
