// The product record's default source: the configuration embedded in the library (with the deployment
// settings that override its built-in PINs and keys, applied when the configuration is opened).
#include <new>

#include "common/config/config.h"
#include "common/config/config_data.h"
#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"

namespace qe::slot {

// A configuration handle as a source; the source releases the handle only when it owns it.
class HandleConfigSource final : public ConfigSource {
 public:
  HandleConfigSource(BlkCfgHandleTag *cfg, bool owned) : cfg_(cfg), owned_(owned) {}
  ~HandleConfigSource() override {
    if (owned_) QeCfgRelease(cfg_);
  }
  HandleConfigSource(const HandleConfigSource &) = delete;
  HandleConfigSource &operator=(const HandleConfigSource &) = delete;

  u32 GetU4(u32 id, u32 *value) override { return QeCfgGetU4(cfg_, id, value); }
  u32 GetString(u32 id, char *out, u32 *len) override { return QeCfgGetString(cfg_, id, out, len); }
  u32 GetValue(u32 id, u8 *out, u32 *len) override { return QeCfgGetValue(cfg_, id, out, len); }
  u32 SetLangId(u32 langId) override { return QeCfgSetLangId(cfg_, langId); }

 private:
  BlkCfgHandleTag *cfg_;
  bool owned_;
};

ConfigSource *OpenEmbeddedConfigSource() {
  BlkCfgHandleTag *cfg = nullptr;
  if (QeCfgInit(QeConfigData(), QeConfigDataLen(), &cfg) != QE_OK) return nullptr;
  auto *source = new (std::nothrow) HandleConfigSource(cfg, true);
  if (source == nullptr) QeCfgRelease(cfg);
  return source;
}

}  // namespace qe::slot

// Fills one include (which = 1) or exclude (which = 0) set of device lists from an open configuration. The
// counts go in as the room of each array (at most 32 are used) and come back as the number of values.
QE_API void GetCfgVidPid(BlkCfgHandleTag *cfg, u32 which, u32 *hid, u32 *hidCount, u32 *pcsc, u32 *pcscCount,
                         u32 *scsi, u32 *scsiCount) {
  u32 *arrays[3] = {hid, pcsc, scsi};
  u32 *counts[3] = {hidCount, pcscCount, scsiCount};
  BlkVidPidTag lists[3] = {};
  for (int i = 0; i < 3; ++i) lists[i].count = arrays[i] != nullptr && counts[i] != nullptr ? *counts[i] : 0;
  if (cfg != nullptr) {
    qe::slot::HandleConfigSource source(cfg, false);
    qe::slot::GetCfgVidPid(source, which, lists[0], lists[1], lists[2]);
  }
  for (int i = 0; i < 3; ++i) {
    if (arrays[i] == nullptr || counts[i] == nullptr) continue;
    const u32 room = *counts[i] > 32 ? 32 : *counts[i];
    for (u32 k = 0; k < room; ++k) arrays[i][k] = k < lists[i].count ? lists[i].entries[k] : 0;
    *counts[i] = lists[i].count;
  }
}
