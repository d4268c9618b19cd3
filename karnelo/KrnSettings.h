// Settings of KRN_TALV_Dll: a "key = value" file, $KRN_TALV_CONFIG or
// $XDG_CONFIG_HOME/talv/KRN_TALV_Dll.conf (~/.config when XDG_CONFIG_HOME is unset), each key overridable by
// the environment variable KRN_TALV_<KEY> (upper case). Unknown keys and malformed numbers are ignored.
#pragma once

#include <memory>
#include <string>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

struct KrnSettings {
  std::string socketDir = "/tmp";           // socket_dir: where the token daemon's sockets are
  u32 daemonTimeoutMs = 30000;              // daemon_timeout_ms: bound of every wait on the daemon
  bool trace = false;                       // trace: trace lines to standard output
  std::string toolsRoot = "/";              // tools_root: root under which the key tool is installed
  std::string procRoot = "/proc";           // proc_root: where running processes are listed
  std::string pkcs11Module = "/usr/local/lib/libZ7P11_TALV.so";     // pkcs11_module
  std::string pinpadLibrary = "/usr/local/lib/libZ7Pinpad_TALV.so";  // pinpad_library
};

// Reads the file and the environment now.
KrnSettings LoadSettings();

// The settings the library works with: loaded when the library is loaded, refreshed by RefreshSettings
// (every export calls it first, so a changed file or environment takes effect at the next call).
std::shared_ptr<const KrnSettings> CurrentSettings();
void RefreshSettings();

}  // namespace Tokra
