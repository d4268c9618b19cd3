#include "app/core/app_config.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvessa {
namespace {

constexpr const char* kNames[] = {"bank_host", "item_list_url", "help_url", "ca_file",
                                  "connect_timeout_seconds", "transfer_timeout_seconds", "idle_timeout_seconds", "url_opener",
                                  "installer_command", "privilege_command"};

std::string trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

void setSeconds(long& target, const std::string& text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size() && value > 0 && value <= 3600) target = value;
}

}  // namespace

ConfigValues parseConfigText(const std::string& text) {
  ConfigValues values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
  }
  return values;
}

AppConfig makeAppConfig(const ConfigValues& values) {
  AppConfig config;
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
  if (std::ifstream in(file); in) {
    std::ostringstream text;
    text << in.rdbuf();
    values = parseConfigText(text.str());
  }
  for (const char* name : kNames) {
    std::string variable = "ORVESSA_";
    for (const char* c = name; *c; ++c) variable += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
    if (const char* v = std::getenv(variable.c_str())) values[name] = v;
  }
  return makeAppConfig(values);
}

std::filesystem::path defaultConfigFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "orvessa" / "orvessa.conf";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "orvessa" / "orvessa.conf";
}

}  // namespace orvessa
