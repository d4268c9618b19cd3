/*
 * Keeps a program among the desktop's login items by writing and deleting .desktop files in one
 * folder. Adding quotes the executable's path as an Exec argument, escapes the result as a string
 * value and writes the file. Removing goes the other way: it takes the Exec line out of each
 * entry, undoes the string escapes, then the quoting, and compares the first argument with the
 * executable. The two directions must stay inverses, or entries written here would no longer be
 * found for removal.
 */
#include "platform/desktop/autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/desktop/atomic_file.h"

namespace talv::desktop {
namespace fs = std::filesystem;

fs::path defaultAutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config" / "autostart";
}

namespace {

constexpr std::string_view kReservedInExec = " \t\"'\\><~|&;$*?#()`";

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Escapes of string values, applied to the whole Exec value after the quoting of its arguments.
std::string escapeStringValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Undoes escapeStringValue, so it has to run before the quotes are looked at. A backslash at the
// very end has nothing to escape and makes the value malformed.
std::optional<std::string> unescapeStringValue(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case ';': out += ';'; break;
      // Many writers leave the quoting escapes (\" \$ \`) undoubled; they pass through to the quoting rule.
      default: out += '\\'; out += s[i]; break;
    }
  }
  return out;
}

// Only the main group counts, since other groups of an entry can hold Exec lines of their own. The
// first match wins and is returned still escaped.
std::optional<std::string> execOfEntry(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (inMainGroup && line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> quoteExecArgument(std::string_view argument) {
  if (hasControlCharacter(argument)) return std::nullopt;
  std::string percentDoubled;
  for (char c : argument) {
    percentDoubled += c;
    if (c == '%') percentDoubled += '%';
  }
  // An empty argument must take the quoted path, as it would otherwise vanish from the line; it
  // becomes two quote characters.
  if (!argument.empty() && argument.find_first_of(kReservedInExec) == std::string_view::npos) {
    return percentDoubled;
  }
  std::string quoted = "\"";
  for (char c : percentDoubled) {
    // Together with the later doubling of backslashes, /opt/a$b becomes "/opt/a\$b" here and
    // "/opt/a\\$b" in the file.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::optional<std::vector<std::string>> parseExecValue(std::string_view value) {
  auto unescaped = unescapeStringValue(value);
  if (!unescaped) return std::nullopt;
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool inQuotes = false;
  const std::string& s = *unescaped;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuotes) {
      if (c == '"') {
        inQuotes = false;
      } else if (c == '\\') {
        if (++i == s.size()) return std::nullopt;
        current += s[i];
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
      continue;
    } else if (c == '"') {
      inQuotes = true;
    } else {
      current += c;
    }
    if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;  // "%%" is one literal percent sign
    // Set even when nothing was appended, so that a bare pair of quotes yields an empty argument.
    inArgument = true;
  }
  if (inQuotes) return std::nullopt;
  if (inArgument) args.push_back(std::move(current));
  return args;
}

Autostart::Autostart(fs::path folder, fs::path executable, std::string entryName)
    : folder_(std::move(folder)), executable_(std::move(executable)), entryName_(std::move(entryName)) {}

bool Autostart::add() const {
  // Quoting comes first, so a path that cannot be written fails before the folder is created.
  auto exec = quoteExecArgument(executable_.string());
  if (!exec) return false;
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return false;
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Orvessa\n"
        << "Exec=" << escapeStringValue(*exec) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomically(folder_ / (entryName_ + ".desktop"), entry.str());
}

int Autostart::remove() const {
  int removed = 0;
  std::error_code error;
  // A missing folder sets the error at once, so the loop does not run and the answer is 0.
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    const fs::path& file = it->path();
    if (file.extension() != ".desktop" || !it->is_regular_file(error)) continue;
    auto exec = execOfEntry(file);
    if (!exec) continue;
    auto args = parseExecValue(*exec);
    // The first argument alone decides, so an entry that starts the program with options is
    // removed too, whatever its file is called.
    if (!args || args->empty() || (*args)[0] != executable_.string()) continue;
    std::error_code removeError;
    if (fs::remove(file, removeError)) ++removed;
  }
  return removed;
}

}  // namespace talv::desktop
