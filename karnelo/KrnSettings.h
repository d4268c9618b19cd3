// Settings of KRN_TALV_Dll: a "key = value" file, $KRN_TALV_CONFIG or
// $XDG_CONFIG_HOME/talv/KRN_TALV_Dll.conf (~/.config when XDG_CONFIG_HOME is unset), each key overridable by
// the environment variable KRN_TALV_<KEY> (upper case). Unknown keys and malformed numbers are ignored. The file
// holds keys and PINs: it is read only when it is a regular file of this user that group and others cannot
// write (a link is not followed); otherwise it is ignored as a whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// Text of a key or PIN setting: wiped when it is replaced or released, since the settings are read again at
// every export.
class SecretText {
 public:
  SecretText(const char* text) : m_text(text) {}  // NOLINT: the defaults below are plain literals
  SecretText(const SecretText& other) : m_text(other.m_text) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) Assign(other.m_text);
    return *this;
  }
  ~SecretText() { Wipe(); }
  // The old text is wiped first; its buffer is then released, so the new text has a buffer of its own size.
  void Assign(std::string_view text) {
    std::string fresh(text);
    Wipe();
    m_text.swap(fresh);
  }
  operator const std::string&() const { return m_text; }  // NOLINT: read wherever a text is read
  const std::string& str() const { return m_text; }

 private:
  void Wipe();
  std::string m_text;
};

struct KrnSettings {
  std::string socketDir = "/tmp";           // socket_dir: where the token daemon's sockets are
  u32 daemonTimeoutMs = 30000;              // daemon_timeout_ms: bound of every wait on the daemon
  bool trace = false;                       // trace: trace lines to standard output
  std::string toolsRoot = "/";              // tools_root: root under which the key tool is installed
  std::string procRoot = "/proc";           // proc_root: where running processes are listed
  std::string pkcs11Module = "/usr/local/lib/libZ7P11_TALV.so";     // pkcs11_module
  std::string pinpadLibrary = "/usr/local/lib/libZ7Pinpad_TALV.so";  // pinpad_library
  u32 buttonTimeoutMs = 60000;              // button_timeout_ms: bound of every wait on the button or PIN pad
  // The vendor's production values, as hexadecimal settings (the emulated token reads the same defaults).
  SecretText soKey = "31323334353637383132333435363738";           // so_key: 16-byte SO key
  SecretText defaultUserPin = "3132333435363738";                 // default_user_pin: 8 digits
  SecretText deviceAuthKey = "31323334353637383132333435363738";  // device_auth_key: 16 bytes
  SecretText unlockKey = "4B524E2D554E4C4F434B2D4B45592D31";      // unlock_key: 16 bytes
  SecretText reloadMask = "A5C3F00F5A3C0FF0A5C3F00F5A3C0FF0";     // reload_mask: 16 bytes
  SecretText initPinKey = "4B524E2D494E49542D50494E2D4B4559";     // init_pin_key: 16-byte 3DES key
  // sign_log_dir: the signing log's folder; empty: $XDG_STATE_HOME/talv/.TALVUkeyLog (~/.local/state without it)
  std::string signLogDir;
};

// A hexadecimal setting as bytes; empty when the text is not hexadecimal.
std::vector<u8> SettingBytes(const std::string& hex);

// Reads the file and the environment now.
KrnSettings LoadSettings();

// The settings the library works with: loaded when the library is loaded, refreshed by RefreshSettings
// (every export calls it first, so a changed file or environment takes effect at the next call).
std::shared_ptr<const KrnSettings> CurrentSettings();
void RefreshSettings();

}  // namespace Tokra
