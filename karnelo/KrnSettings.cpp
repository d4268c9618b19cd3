#include "karnelo/KrnSettings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "karnelo/Bin/LGN30/lgntrace.h"

namespace Tokra {

namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool ParseU32(const std::string& text, u32& out) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  out = static_cast<u32>(value);
  return true;
}

bool ParseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "true" || text == "on" || text == "yes") return out = true, true;
  if (text == "0" || text == "false" || text == "off" || text == "no") return out = false, true;
  return false;
}

void Apply(KrnSettings& s, const std::string& key, const std::string& value) {
  if (key == "socket_dir") {
    if (!value.empty()) s.socketDir = value;
  } else if (key == "daemon_timeout_ms") {
    ParseU32(value, s.daemonTimeoutMs);
  } else if (key == "trace") {
    ParseBool(value, s.trace);
  } else if (key == "tools_root") {
    if (!value.empty()) s.toolsRoot = value;
  } else if (key == "proc_root") {
    if (!value.empty()) s.procRoot = value;
  } else if (key == "pkcs11_module") {
    if (!value.empty()) s.pkcs11Module = value;
  } else if (key == "pinpad_library") {
    if (!value.empty()) s.pinpadLibrary = value;
  } else if (key == "button_timeout_ms") {
    ParseU32(value, s.buttonTimeoutMs);
  } else if (key == "so_key") {
    s.soKey = value;
  } else if (key == "default_user_pin") {
    s.defaultUserPin = value;
  } else if (key == "device_auth_key") {
    s.deviceAuthKey = value;
  } else if (key == "unlock_key") {
    s.unlockKey = value;
  } else if (key == "reload_mask") {
    s.reloadMask = value;
  } else if (key == "init_pin_key") {
    s.initPinKey = value;
  } else if (key == "sign_log_dir") {
    s.signLogDir = value;
  }
}

constexpr const char* kKeys[] = {"socket_dir",     "daemon_timeout_ms", "trace",         "tools_root",
                                 "proc_root",      "pkcs11_module",     "pinpad_library",
                                 "button_timeout_ms", "so_key",         "default_user_pin",
                                 "device_auth_key", "unlock_key",      "reload_mask",   "init_pin_key",
                                 "sign_log_dir"};

std::string SettingsFilePath() {
  if (const char* explicitPath = std::getenv("KRN_TALV_CONFIG"); explicitPath != nullptr && *explicitPath)
    return explicitPath;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return std::string(xdg) + "/talv/KRN_TALV_Dll.conf";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::string(home) + "/.config/talv/KRN_TALV_Dll.conf";
  return "";
}

std::mutex g_lock;
std::shared_ptr<const KrnSettings> g_current;

}  // namespace

std::vector<u8> SettingBytes(const std::string& hex) {
  std::vector<u8> bytes;
  if (hex.size() % 2 != 0) return bytes;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<u8>(high << 4 | low));
  }
  return bytes;
}

KrnSettings LoadSettings() {
  KrnSettings s;
  if (std::string path = SettingsFilePath(); !path.empty()) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      Apply(s, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
  }
  for (const char* key : kKeys) {
    std::string name = "KRN_TALV_";
    for (const char* c = key; *c; ++c) name += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
    if (const char* value = std::getenv(name.c_str())) Apply(s, key, Trim(value));
  }
  return s;
}

std::shared_ptr<const KrnSettings> CurrentSettings() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_current) return g_current;
  }
  RefreshSettings();
  std::lock_guard<std::mutex> hold(g_lock);
  return g_current;
}

// The file is read outside the lock, so a thread cancelled while reading never leaves it held.
void RefreshSettings() {
  auto fresh = std::make_shared<const KrnSettings>(LoadSettings());
  LGN::SetTraceEnabled(fresh->trace);
  std::lock_guard<std::mutex> hold(g_lock);
  g_current = std::move(fresh);
}

}  // namespace Tokra
