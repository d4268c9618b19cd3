// Settings of the Vemora key library: where the monitor service's port and the token lock live, the
// time-outs, and where the key tool is installed. Read from a settings file under $XDG_CONFIG_HOME
// (talv/vemora.conf, or the file that VEMO_SETTINGS_FILE names) as "name = value" lines; an environment
// variable of the same meaning overrides the file.
#pragma once

#include <chrono>
#include <string>

namespace vemora {

struct VemoraSettings {
  std::string portFolder = "/run/vemora";                       // port_dir, VEMO_PORT_DIR
  std::chrono::milliseconds portSendTimeout{30000};             // port_send_timeout_ms, VEMO_PORT_SEND_TIMEOUT_MS
  std::chrono::milliseconds portReceiveTimeout{30000};          // port_receive_timeout_ms, VEMO_PORT_RECEIVE_TIMEOUT_MS
  std::string applicationsFolder = "/opt/talv/Applications";    // applications_dir, VEMO_APPLICATIONS_DIR
  std::string lockFolder;                                       // lock_dir, VEMO_LOCK_DIR (default below)
  std::chrono::milliseconds lockTimeout{30000};                 // lock_timeout_ms, VEMO_LOCK_TIMEOUT_MS
};

// The defaults, then the file, then the environment. The lock folder defaults to $XDG_RUNTIME_DIR/vemora,
// or /tmp/vemora-<uid> without a runtime folder.
VemoraSettings loadSettings();

}  // namespace vemora
