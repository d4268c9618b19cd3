#include "vemora/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace vemora {
namespace {

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::map<std::string, std::string> readFile(const std::string &path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return values;
}

std::string settingsFile() {
  if (const char *named = std::getenv("VEMO_SETTINGS_FILE")) return named;
  if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/talv/vemora.conf";
  if (const char *home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/talv/vemora.conf";
  return {};
}

void take(const std::map<std::string, std::string> &file, const char *key, const char *env, std::string &out) {
  if (auto it = file.find(key); it != file.end() && !it->second.empty()) out = it->second;
  if (const char *v = std::getenv(env); v && *v) out = v;
}

void take(const std::map<std::string, std::string> &file, const char *key, const char *env,
          std::chrono::milliseconds &out) {
  std::string text;
  take(file, key, env, text);
  if (text.empty()) return;
  char *end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end && *end == '\0' && v >= 0) out = std::chrono::milliseconds(v);
}

}  // namespace

VemoraSettings loadSettings() {
  VemoraSettings s;
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    s.lockFolder = std::string(runtime) + "/vemora";
  else
    s.lockFolder = "/tmp/vemora-" + std::to_string(::getuid());
  std::string path = settingsFile();
  std::map<std::string, std::string> file = path.empty() ? std::map<std::string, std::string>() : readFile(path);
  take(file, "port_dir", "VEMO_PORT_DIR", s.portFolder);
  take(file, "port_send_timeout_ms", "VEMO_PORT_SEND_TIMEOUT_MS", s.portSendTimeout);
  take(file, "port_receive_timeout_ms", "VEMO_PORT_RECEIVE_TIMEOUT_MS", s.portReceiveTimeout);
  take(file, "applications_dir", "VEMO_APPLICATIONS_DIR", s.applicationsFolder);
  take(file, "lock_dir", "VEMO_LOCK_DIR", s.lockFolder);
  take(file, "lock_timeout_ms", "VEMO_LOCK_TIMEOUT_MS", s.lockTimeout);
  return s;
}

}  // namespace vemora
