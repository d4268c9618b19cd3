/*
 * Builds one AppConfig from a settings file and the environment. loadAppConfig gathers accepted
 * texts in a map keyed by setting name, first from the file through parseConfigText and then from
 * environment variables, so the environment replaces the file. Both sources pass through
 * valueProblem, and a refused value leaves whatever was accepted before it. makeAppConfig then
 * lays the map over the struct's defaults, converts the numbers and derives the URLs that are
 * still empty.
 */
#include "app/core/app_config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "app/core/diagnostics.h"

namespace orvessa {
namespace {

// Both sources work from this list: parseConfigText refuses a name that is not here, and
// loadAppConfig looks up one variable per entry. A new setting needs an entry here and a line in
// makeAppConfig.
constexpr const char* kNames[] = {"bank_host", "item_list_url", "help_url", "ca_file",
                                  "connect_timeout_seconds", "transfer_timeout_seconds", "idle_timeout_seconds", "url_opener",
                                  "installer_command", "privilege_command", "authorization_timeout_seconds"};
constexpr long kLongestSeconds = 3600;
// A file of garbage would otherwise fill the log; the rest are counted.
constexpr size_t kIgnoredLinesLogged = 20;

// Dropping '\r' lets files with CRLF line ends work. Text of blanks alone must return early,
// because substr with npos as its start throws.
std::string trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// The suffix itself has 8 characters, so a bare "_seconds" does not count. A setting gets the
// range check of valueProblem just by ending this way.
bool isSecondsName(const std::string& name) { return name.size() > 8 && name.ends_with("_seconds"); }

// from_chars stops at the first character that is no digit, so comparing `end` with the end of the
// text refuses "15s". It skips no blanks and reports overflow as an error. "3600" passes; "0",
// "-5" and "3601" do not.
std::optional<long> parseSeconds(const std::string& text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > kLongestSeconds) {
    return std::nullopt;
  }
  return value;
}

// A refused text leaves the default in `target`, which matters when makeAppConfig is given values
// that did not pass valueProblem.
void setSeconds(long& target, const std::string& text) {
  if (std::optional<long> value = parseSeconds(text)) target = *value;
}

// Text from the file as the log may show it, in quotes: control and non-ASCII bytes escaped, at most 40 bytes.
// Built by appending: GCC 12 warns wrongly (-Wrestrict) about "'" + a temporary string in optimised builds.
std::string inQuotes(const std::string& text) {
  std::string out = "'";
  out += shownInLog(text, 40);
  out += "'";
  return out;
}

// Only a to z are shifted, by the ASCII distance of 32, whatever the locale: "ca_file" becomes
// "ORVESSA_CA_FILE".
std::string variableName(const char* name) {
  std::string variable = "ORVESSA_";
  for (const char* c = name; *c; ++c) variable += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
  return variable;
}

}  // namespace

std::string bankHostProblem(const std::string& host) {
  if (host.find("://") != std::string::npos) {
    return inQuotes(host) + " is an address; name the host alone (and a port: host:port), without https://";
  }
  return {};
}

// Names other than the host and the seconds settings accept any text, the empty one included.
std::string valueProblem(const std::string& name, const std::string& value) {
  if (name == "bank_host") return bankHostProblem(value);
  if (isSecondsName(name) && !parseSeconds(value)) {
    return inQuotes(value) + " is no number of seconds from 1 to " + std::to_string(kLongestSeconds);
  }
  return {};
}

ConfigValues parseConfigText(const std::string& text, const IgnoredLine& ignored) {
  // `ignored` is empty by default, and calling an empty std::function throws.
  auto report = [&](size_t number, const std::string& why) {
    if (ignored) ignored(number, why);
  };
  ConfigValues values;
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number matches what an editor shows.
  for (size_t number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    // '#' counts only as the first character after trimming; later in a line it belongs to the
    // value.
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      report(number, inQuotes(line) + " has no '=' (a setting reads name = value)");
      continue;
    }
    // The split is at the first '=', so a value may hold more of them: "help_url = x?a=b" gives
    // "x?a=b".
    std::string name = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      report(number, inQuotes(name) + " is no setting");
    } else if (std::string problem = valueProblem(name, value); !problem.empty()) {
      report(number, name + ": " + problem);
    } else {
      // When a name is repeated, the last accepted line wins.
      values[name] = value;
    }
  }
  return values;
}

AppConfig makeAppConfig(const ConfigValues& values) {
  AppConfig config;
  // Null means the setting was not given, which differs from given but empty: an empty ca_file is
  // applied, while an empty url_opener keeps its default.
  auto value = [&](const char* name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };
  if (auto v = value("bank_host"); v && !v->empty()) config.bankHost = *v;
  if (auto v = value("item_list_url")) config.itemListUrl = *v;
  if (auto v = value("help_url")) config.helpUrl = *v;
  if (auto v = value("ca_file")) config.caFile = *v;
  if (auto v = value("connect_timeout_seconds")) setSeconds(config.connectTimeoutSeconds, *v);
  if (auto v = value("transfer_timeout_seconds")) setSeconds(config.transferTimeoutSeconds, *v);
  if (auto v = value("idle_timeout_seconds")) setSeconds(config.idleTimeoutSeconds, *v);
  if (auto v = value("url_opener"); v && !v->empty()) config.urlOpener = *v;
  if (auto v = value("installer_command"); v && !v->empty()) config.installerCommand = *v;
  // An empty privilege command runs the installer without asking for rights (tests, a root session).
  if (auto v = value("privilege_command")) config.privilegeCommand = *v;
  if (auto v = value("authorization_timeout_seconds")) setSeconds(config.authorizationTimeoutSeconds, *v);
  // This has to follow the assignments above, since the host may just have been replaced. A
  // bank_host with a port carries the port into both URLs.
  if (config.itemListUrl.empty()) {
    config.itemListUrl = "https://" + config.bankHost + "/perbank/ocx/Halvisto/item_mac.xml";
  }
  if (config.helpUrl.empty()) {
    config.helpUrl = "https://" + config.bankHost + "/cn/roru/grdzyx/dizo/zadevazo/202012/t20201217_52633.html";
  }
  return config;
}

AppConfig loadAppConfig(const std::filesystem::path& file) {
  ConfigValues values;
  std::error_code error;
  // The error_code overload does not throw. A file that does not exist enters neither branch, so
  // the defaults apply without a log line.
  std::filesystem::file_status status = std::filesystem::status(file, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    logLine("settings: " + file.string() + " is not a file; it is ignored and the defaults are used");
  } else if (std::filesystem::exists(status)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // Copying an empty file sets the fail bit on `text`, not on `in`, so the file still counts as
    // read.
    if (in) text << in.rdbuf();
    if (!in) {
      logLine("settings: " + file.string() + " cannot be read; the defaults are used");
    } else {
      size_t ignoredLines = 0;
      values = parseConfigText(text.str(), [&](size_t line, const std::string& why) {
        // The counter goes on past the limit: 25 ignored lines give 20 entries and then "5 more
        // lines ignored".
        if (++ignoredLines <= kIgnoredLinesLogged) {
          logLine("settings: " + file.string() + " line " + std::to_string(line) + " ignored: " + why);
        }
      });
      if (ignoredLines > kIgnoredLinesLogged) {
        logLine("settings: " + file.string() + ": " + std::to_string(ignoredLines - kIgnoredLinesLogged) +
                " more lines ignored");
      }
    }
  }
  for (const char* name : kNames) {
    std::string variable = variableName(name);
    const char* v = std::getenv(variable.c_str());
    if (!v) continue;
    // Values from the environment are not trimmed, so " 30" is refused here though the file would
    // accept it. A variable set to nothing still replaces the file's value where the setting
    // accepts empty text.
    if (std::string problem = valueProblem(name, v); !problem.empty()) {
      logLine("settings: " + variable + " ignored: " + problem);
    } else {
      values[name] = v;
    }
  }
  return makeAppConfig(values);
}

bool usesPlaceholderHost(const AppConfig& config) {
  const std::string placeholder = "https://" + AppConfig{}.bankHost;
  const std::string& url = config.itemListUrl;
  // The character after the prefix must end the host; otherwise a longer host that merely begins
  // with the same text would match. The size test comes first for a URL that is exactly the
  // prefix.
  return url.rfind(placeholder, 0) == 0 &&
         (url.size() == placeholder.size() || url[placeholder.size()] == '/' || url[placeholder.size()] == ':');
}

std::filesystem::path defaultConfigFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls through to HOME.
  if (config && config[0] == '/') return std::filesystem::path(config) / "orvessa" / "orvessa.conf";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "orvessa" / "orvessa.conf";
}

}  // namespace orvessa
