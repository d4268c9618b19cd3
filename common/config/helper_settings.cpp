/*
 * Finds the settings file through the environment and looks up one key in it. Each lookup resolves
 * the path and reads the whole file again, so an edit takes effect at the next call. The text is
 * then scanned line by line up to the first matching key, and the line and file buffers are wiped
 * along the way.
 */
#include "common/config/helper_settings.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "platform/files/trusted_file.h"

namespace qe::config {
namespace {

void Wipe(std::string &s) {
  // Clearing must come first: clear() only resets the length and would leave the characters in the
  // buffer.
  if (!s.empty()) QeMemSafeClear(s.data(), static_cast<u32>(s.size()));
  s.clear();
}

std::string Trim(const std::string &s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::string HelperSettingsPath() {
  if (const char *named = std::getenv("TALV_HELPER_SETTINGS"); named != nullptr && named[0] != '\0') return named;
  const char *config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/talvHelper/settings.conf";
  const char *home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + "/.config/talvHelper/settings.conf" : std::string();
}

bool HelperSetting(const char *key, std::string *value) {
  std::string content;
  const std::string path = HelperSettingsPath();
  if (key == nullptr || value == nullptr || path.empty() ||
      talv::files::ReadTrustedFile(path, &content) != talv::files::TrustedRead::Read)
    return false;
  bool found = false;
  size_t start = 0;
  while (start < content.size() && !found) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    // For a last line without a newline, end is the content size, so start moves past it and the
    // loop stops.
    start = end + 1;
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) {
      Wipe(line);
      continue;
    }
    // The split is at the first '=', so "a = b=c" gives the value "b=c". When a key is repeated,
    // the first line wins.
    if (Trim(line.substr(0, eq)) == key) {
      *value = Trim(line.substr(eq + 1));
      found = true;
    }
    Wipe(line);
  }
  Wipe(content);
  return found;
}

}  // namespace qe::config
