// Settings of the Vemora key library: where the monitor service's port and the token lock live, the
// time-outs, and where the key tool is installed. Read from a settings file under $XDG_CONFIG_HOME
// (talv/vemora.conf, or the file that VEMO_SETTINGS_FILE names) as "name = value" lines; an environment
// variable of the same meaning overrides the file. The file counts only when it is a regular file of the user
// that neither group nor others may write; another one is ignored, and traced.
#pragma once

#include <chrono>
#include <string>

namespace vemora {

// The vendor channel-signing key the library trusts unless configured otherwise: the emulators' test key in a
// build with the simulator option, none (empty) in a build for real tokens.
extern const char kDefaultVendorKey[];
// The channel constant the library and the tokens share unless configured otherwise.
extern const char kDefaultChannelConstant[];

struct VemoraSettings {
  std::string portFolder = "/run/vemora";                       // port_dir, VEMO_PORT_DIR
  std::chrono::milliseconds portSendTimeout{30000};             // port_send_timeout_ms, VEMO_PORT_SEND_TIMEOUT_MS
  std::chrono::milliseconds portReceiveTimeout{30000};          // port_receive_timeout_ms, VEMO_PORT_RECEIVE_TIMEOUT_MS
  // The root below which the key tool is looked for: its program /opt/TALVVEMOKeyTool/TALVVEMOKeyTool (where
  // Orvessa checks and starts it) and its version in /opt/TALVVEMOKeyTool/Contents/Info.plist.
  // drivers_root, VEMO_DRIVERS_ROOT.
  std::string driversRoot = "/";
  std::string lockFolder;                                       // lock_dir, VEMO_LOCK_DIR (default below)
  std::chrono::milliseconds lockTimeout{30000};                 // lock_timeout_ms, VEMO_LOCK_TIMEOUT_MS
  // The vendor's RSA-1024 public modulus that signs each token's channel key: 256 hexadecimal digits, least
  // significant byte first (exponent 65537); empty when none is configured, and then no channel is set up.
  // vendor_key, VEMO_VENDOR_KEY.
  std::string vendorKey = kDefaultVendorKey;
  // The channel constant P that opens the SHA-1 input of the channel's key derivation: 16 characters, the same
  // on the token. channel_constant, VEMO_CHANNEL_CONSTANT.
  std::string channelConstant = kDefaultChannelConstant;
  // While a PIN command waits for the user's confirmation on the token, the completion is polled at this
  // interval until the limit has passed. pin_poll_interval_ms, VEMO_PIN_POLL_INTERVAL_MS;
  // pin_poll_limit_ms, VEMO_PIN_POLL_LIMIT_MS.
  std::chrono::milliseconds pinPollInterval{1000};
  std::chrono::milliseconds pinPollLimit{120000};
  // The monitor service's program: when it is installed, the key-type probe asks the token through the
  // service. monitor_program, VEMO_MONITOR_PROGRAM.
  std::string monitorProgram = "/opt/talv/TALV_VEMO_UKEY/moniter_TALV_VEMO";
  // Without the monitor the probe reaches the token itself, over USB or SCSI. One command exchange on either
  // path (every transfer and every "nothing yet" poll) ends within this limit, so the key detection that
  // waits for it never freezes: direct_exchange_limit_ms, VEMO_DIRECT_EXCHANGE_LIMIT_MS. Between two polls
  // of a token that has nothing yet the transport pauses this long: direct_poll_interval_ms,
  // VEMO_DIRECT_POLL_INTERVAL_MS.
  std::chrono::milliseconds directExchangeLimit{10000};
  std::chrono::milliseconds directPollInterval{5};
  // Where the SCSI generic devices are found (sysfs) and opened: scsi_sysfs_root, VEMO_SCSI_SYSFS_ROOT;
  // scsi_device_dir, VEMO_SCSI_DEVICE_DIR.
  std::string scsiSysfsRoot = "/sys";
  std::string scsiDeviceFolder = "/dev";
  // The library's resource folder, which holds zh-Hans.lproj/Localizable.strings; empty: found from where the
  // library was loaded. resources_dir, VEMO_RESOURCES_DIR.
  std::string resourcesFolder;
};

// The defaults, then the file, then the environment. The lock folder defaults to $XDG_RUNTIME_DIR/vemora,
// or without a runtime folder to the user's cache folder ($XDG_CACHE_HOME, else ~/.cache) with "vemora".
VemoraSettings loadSettings();

}  // namespace vemora
