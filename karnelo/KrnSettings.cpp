/*
 * Builds the settings from three layers, each overriding the one before: the defaults in
 * KrnSettings, the settings file, then the environment. File lines and environment variables both
 * go through Apply, so a key means the same in either. RefreshSettings publishes the result as a
 * shared pointer to a constant object, and CurrentSettings hands that pointer out, loading first
 * when nothing has been published. Callers that keep the pointer go on reading one consistent set
 * while a later refresh replaces it.
 */
#include "karnelo/KrnSettings.h"

#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "karnelo/Bin/LGN30/lgntrace.h"
#include "platform/files/trusted_file.h"

namespace Tokra {

namespace {


// The result is a view into the caller's text, so it lives only as long as that text. Stripping
// "\r" lets files with CRLF line ends work.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// On failure out keeps its value, so a malformed number leaves the default or the file's value in
// force. The minus sign is refused up front because strtoull would accept it and wrap the number
// round. 4294967295 passes, 4294967296 and "30s" do not.
bool ParseU32(std::string_view view, u32& out) {
  const std::string text(view);
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  out = static_cast<u32>(value);
  return true;
}

// Words are matched in lower case only; for anything else, "True" included, out stays as it was.
bool ParseBool(std::string_view text, bool& out) {
  if (text == "1" || text == "true" || text == "on" || text == "yes") return out = true, true;
  if (text == "0" || text == "false" || text == "off" || text == "no") return out = false, true;
  return false;
}

// An empty value leaves the directory, root and library paths unchanged, but it does replace the
// key and PIN texts and sign_log_dir, where empty selects the default folder.
void Apply(KrnSettings& s, std::string_view key, std::string_view value) {
  if (key == "socket_dir") {
    if (!value.empty()) s.socketDir = std::string(value);
  } else if (key == "daemon_timeout_ms") {
    ParseU32(value, s.daemonTimeoutMs);
  } else if (key == "trace") {
    ParseBool(value, s.trace);
  } else if (key == "tools_root") {
    if (!value.empty()) s.toolsRoot = std::string(value);
  } else if (key == "proc_root") {
    if (!value.empty()) s.procRoot = std::string(value);
  } else if (key == "pkcs11_module") {
    if (!value.empty()) s.pkcs11Module = std::string(value);
  } else if (key == "pinpad_library") {
    if (!value.empty()) s.pinpadLibrary = std::string(value);
  } else if (key == "button_timeout_ms") {
    ParseU32(value, s.buttonTimeoutMs);
  } else if (key == "so_key") {
    s.soKey.Assign(value);
  } else if (key == "default_user_pin") {
    s.defaultUserPin.Assign(value);
  } else if (key == "device_auth_key") {
    s.deviceAuthKey.Assign(value);
  } else if (key == "unlock_key") {
    s.unlockKey.Assign(value);
  } else if (key == "reload_mask") {
    s.reloadMask.Assign(value);
  } else if (key == "init_pin_key") {
    s.initPinKey.Assign(value);
  } else if (key == "sign_log_dir") {
    s.signLogDir = std::string(value);
  }
}

// The names looked up in the environment. They must match those in Apply: a key added only there
// could be set from the file but not by a variable.
constexpr const char* kKeys[] = {"socket_dir",     "daemon_timeout_ms", "trace",         "tools_root",
                                 "proc_root",      "pkcs11_module",     "pinpad_library",
                                 "button_timeout_ms", "so_key",         "default_user_pin",
                                 "device_auth_key", "unlock_key",      "reload_mask",   "init_pin_key",
                                 "sign_log_dir"};

// The first usable variable wins. An empty one counts as unset, and the two base folders must be
// absolute paths. An empty result means there is no file to read.
std::string SettingsFilePath() {
  if (const char* explicitPath = std::getenv("KRN_TALV_CONFIG"); explicitPath != nullptr && *explicitPath)
    return explicitPath;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return std::string(xdg) + "/talv/KRN_TALV_Dll.conf";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::string(home) + "/.config/talv/KRN_TALV_Dll.conf";
  return "";
}

// Wipes the whole capacity, not just the current length, so the tail of an earlier, longer text
// goes too. explicit_bzero is used because a plain memset before a release may be optimised away.
void WipeText(std::string& text) {
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// Guards the pointer g_current only; the settings behind it are constant and are read without the
// lock.
std::mutex g_lock;
std::shared_ptr<const KrnSettings> g_current;

}  // namespace

void SecretText::Wipe() { WipeText(m_text); }

// Two digits make one byte: "4B" gives 4 << 4 | 11 = 0x4B. An odd length or one bad digit empties
// the whole result, so callers never get a partial key.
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
    std::string content;
    const talv::files::TrustedRead read = talv::files::ReadTrustedFile(path, &content);
    if (read == talv::files::TrustedRead::Refused) {
      LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::lgnTraceGeneral, 3,
                                                     "settings file ignored: not a regular file of this user, or "
                                                     "writable by group or others: %s\n",
                                                     path.c_str());
    }
    if (read == talv::files::TrustedRead::Read) {
      std::string_view rest(content);
      while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, end));
        // Without a final line feed the rest becomes empty here, which ends the loop after the
        // last line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line[0] == '#') continue;
        // Split at the first '=', so a value may itself contain that character.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        Apply(s, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
      }
    }
    // The raw text held the same keys and PINs as the settings, so it is wiped as well.
    WipeText(content);
  }
  for (const char* key : kKeys) {
    std::string name = "KRN_TALV_";
    // Upper-cases ASCII letters without regard to the locale: so_key becomes KRN_TALV_SO_KEY.
    for (const char* c = key; *c; ++c) name += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
    if (const char* value = std::getenv(name.c_str())) Apply(s, key, Trim(value));
  }
  return s;
}

std::shared_ptr<const KrnSettings> CurrentSettings() {
  {
    // This lock must end before RefreshSettings, which takes the same non-recursive mutex. Two
    // first callers may therefore both load; the later result stays.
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
