#include "token/fat/fat_token_cfg.h"

#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/driver/drv_api.h"
#include "token/fat/apdu_builder.h"

namespace {

void HashFlags(u16 flags, u32 out[9]) {
  for (u32 i = 0; i < 9; ++i) out[i] = (flags >> i) & 1u;
}

u16 Le16At(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }

}  // namespace

QE_API u32 FatTokenMergeCfg(u32 slot, u32 source, const u8 *record, u8 capabilityByte4) {
  BlkTokenCfgTag cfg{};
  if (source == 1) {
    if (record == nullptr) return QE_ERR_INVALID_PARAM;
    for (u32 i = 0; i < 3; ++i) cfg.record[i] = record[1 + i];
    for (u32 i = 0; i < 3; ++i) cfg.capability[i] = (record[4] >> i) & 1u;
    HashFlags(Le16At(record + 8), cfg.hashUse1);
    HashFlags(Le16At(record + 10), cfg.hashUse2);
    HashFlags(Le16At(record + 12), cfg.hashUse4);
    HashFlags(Le16At(record + 30), cfg.hashUse3);
    cfg.productWord = qe::fat::Be32At(record + 15);
    std::memcpy(cfg.furtherBytes, record + 19, 4);
    cfg.confirmMode = record[23];
    std::memcpy(cfg.furtherPair, record + 24, 2);
    cfg.featureWord = qe::fat::Be32At(record + 26);
    cfg.byte32 = record[32];
  }
  if ((capabilityByte4 & 0x02) == 0) cfg.confirmMode = 1;
  DrvSet(slot, DRV_PARAM_TOKEN_CFG, nullptr, 0);
  return DrvSet(slot, DRV_PARAM_TOKEN_CFG, &cfg, sizeof cfg);
}

QE_API u32 GetMergedTokenCfg(u32 slot, BlkTokenCfgTag **cfg) {
  if (cfg == nullptr) return QE_ERR_INVALID_PARAM;
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_TOKEN_CFG, &p, &len); rc != 0) return rc;
  if (len < sizeof(BlkTokenCfgTag)) return QE_ERR_INVALID_DATA;
  *cfg = static_cast<BlkTokenCfgTag *>(p);
  return 0;
}
