// The settings files of libtalvHelper as a user may write them: the input is the whole file, read as the
// helper settings (secrets laid over the embedded configuration, hex keys of the Fat family) and as the
// factory public keys of secure messaging.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/config/config.h"
#include "common/config/config_data.h"
#include "common/config/helper_settings.h"
#include "token/driver/secure_messaging.h"
#include "token/fat/fat_settings.h"

namespace {

std::string g_path;

// The input as a settings file of this user only (0600), which is what the readers accept.
bool WriteSettings(const uint8_t *data, size_t size) {
  int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static char folder[] = "/tmp/talv-fuzz-settings-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  g_path = std::string(folder) + "/settings";
  std::atexit([] {
    unlink(g_path.c_str());
    rmdir(g_path.substr(0, g_path.rfind('/')).c_str());
  });
  setenv("TALV_HELPER_SETTINGS", g_path.c_str(), 1);
  setenv("TALV_FACTORY_KEYS", g_path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!WriteSettings(data, size)) return 0;
  // Reading the embedded configuration takes milliseconds: only a file that names one of its settings does,
  // and at most 2,000 of them per run, so that a bounded run stays within seconds.
  static u32 s_configReads = 0;
  BlkCfgHandleTag *cfg = nullptr;
  if (memmem(data, size, "config.", 7) != nullptr && ++s_configReads <= 2000 &&
      QeCfgInit(QeConfigData(), QeConfigDataLen(), &cfg) == 0) {
    u8 value[256];
    for (u32 id : {qe::config::kDefaultUserPinId, qe::config::kDefaultAdminPinId, qe::config::kDeviceAuthKeyId,
                   qe::config::kMagicPinId}) {
      u32 len = sizeof value;
      QeCfgGetValue(cfg, id, value, &len);
    }
    QeCfgRelease(cfg);
  }
  u8 key[256];
  qe::fat::HexSetting("fat.transport_key", key, 16);
  std::string text;
  qe::config::HelperSetting("slot.pin_cache_constant", &text);
  for (u32 algorithm = 0; algorithm <= 1; ++algorithm) {
    for (u32 version = 0; version <= 2; ++version) {
      u32 len = sizeof key;
      GetFactoryPubKeyV3(algorithm, version, key, &len);
    }
  }
  qe::drv::FactoryKey("rsa2048", key, 256);
  return 0;
}
