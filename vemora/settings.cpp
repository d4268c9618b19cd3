#include "vemora/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/files/trusted_file.h"
#include "vemora/trace.h"

namespace vemora {
namespace {

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A refused file is traced once, not at every one of the many reads an operation makes; again after the file
// was read or another file was refused.
void traceRefusedFile(const std::string &path, bool refused) {
  static std::mutex mutex;
  static std::string lastRefused;
  std::lock_guard<std::mutex> lock(mutex);
  if (!refused) {
    lastRefused.clear();
    return;
  }
  if (path == lastRefused) return;
  lastRefused = path;
  traceLine("settings file " + path +
            " ignored: it must be a regular file of this user (not a link) that neither group nor others may "
            "write, of at most 64 KiB");
}

std::map<std::string, std::string> readFile(const std::string &path) {
  std::map<std::string, std::string> values;
  // The file names the key that vouches for every token's channel: a file that is not a regular file of this
  // user, or that somebody else may write, counts as absent.
  std::string content;
  talv::files::TrustedRead read = talv::files::ReadTrustedFile(path, &content);
  traceRefusedFile(path, read == talv::files::TrustedRead::Refused);
  std::istringstream in(content);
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

std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home && home[0] == '/') return home;
  struct passwd entry {}, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// The user's runtime folder, else the user's cache folder: never a folder that all users share, where another
// user could take the lock folder's name first.
std::string defaultLockFolder() {
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::string(runtime) + "/vemora";
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return std::string(cache) + "/vemora";
  std::string home = homeFolder();
  return home.empty() ? std::string() : home + "/.cache/vemora";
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

#ifdef ORVESSA_SIMULATOR
// Builds with the emulators trust the test vendor key, whose private half signs the emulated tokens' channel keys.
const char kDefaultVendorKey[] =
    "e700c3b0cd0bc8f3cd6cf6998738c08414edc2fb7cba346aba991d4031acecae967e640963642e7ee88c63c8270241b9033a3373c504fed5"
    "7e1cc4f976488fe0376fad2b73f42240e740a06f06cb20fcd1059a61931fafb1d3fbf0a87dc7cdb92e70d791bc2f208610365ae2f0e9278e"
    "1f0ed58649b83a4d4c7ce59408fc25d1";
#else
// A build for real tokens trusts no channel key until the vendor's key is configured.
const char kDefaultVendorKey[] = "";
#endif

const char kDefaultChannelConstant[] = "talvvemo2016ukey";

VemoraSettings loadSettings() {
  VemoraSettings s;
  s.lockFolder = defaultLockFolder();
  std::string path = settingsFile();
  std::map<std::string, std::string> file = path.empty() ? std::map<std::string, std::string>() : readFile(path);
  take(file, "port_dir", "VEMO_PORT_DIR", s.portFolder);
  take(file, "port_send_timeout_ms", "VEMO_PORT_SEND_TIMEOUT_MS", s.portSendTimeout);
  take(file, "port_receive_timeout_ms", "VEMO_PORT_RECEIVE_TIMEOUT_MS", s.portReceiveTimeout);
  take(file, "drivers_root", "VEMO_DRIVERS_ROOT", s.driversRoot);
  take(file, "lock_dir", "VEMO_LOCK_DIR", s.lockFolder);
  take(file, "lock_timeout_ms", "VEMO_LOCK_TIMEOUT_MS", s.lockTimeout);
  take(file, "vendor_key", "VEMO_VENDOR_KEY", s.vendorKey);
  take(file, "channel_constant", "VEMO_CHANNEL_CONSTANT", s.channelConstant);
  take(file, "pin_poll_interval_ms", "VEMO_PIN_POLL_INTERVAL_MS", s.pinPollInterval);
  take(file, "pin_poll_limit_ms", "VEMO_PIN_POLL_LIMIT_MS", s.pinPollLimit);
  take(file, "monitor_program", "VEMO_MONITOR_PROGRAM", s.monitorProgram);
  take(file, "direct_exchange_limit_ms", "VEMO_DIRECT_EXCHANGE_LIMIT_MS", s.directExchangeLimit);
  take(file, "direct_poll_interval_ms", "VEMO_DIRECT_POLL_INTERVAL_MS", s.directPollInterval);
  take(file, "scsi_sysfs_root", "VEMO_SCSI_SYSFS_ROOT", s.scsiSysfsRoot);
  take(file, "scsi_device_dir", "VEMO_SCSI_DEVICE_DIR", s.scsiDeviceFolder);
  take(file, "resources_dir", "VEMO_RESOURCES_DIR", s.resourcesFolder);
  return s;
}

}  // namespace vemora
