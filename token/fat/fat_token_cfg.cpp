/*
 * Fills a slot's token configuration and hands it back out. FatTokenMergeCfg decodes the card
 * record into a zeroed structure, lets the card's ability bits override the confirmation mode, and
 * stores the result in the device layer. GetMergedTokenCfg later fetches that stored copy by slot,
 * so the merge has to come first.
 */
#include "token/fat/fat_token_cfg.h"

#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/driver/drv_api.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/fat_context.h"
#include "token/fat/fat_platform_seam.h"

namespace {

// Writes entries 0 to 8 only, so the caller must pass a zeroed list. Flags 0x0005 set entries 0
// and 2.
void HashFlags(u16 flags, u32 out[16]) {
  for (u32 i = 0; i < 9; ++i) out[i] = (flags >> i) & 1u;
}

u16 Le16At(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }

}  // namespace

QE_API u32 FatTokenMergeCfg(BlkFatInfoTag *ctx, u32 mode, const u8 *record) {
  if (ctx == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatProductCfgTag product;
  if (u32 rc = qe::fat::GetProductConfig(&product); rc != 0) return rc;
  BlkTokenCfgTag cfg{};
  if (mode == 1) {
    if (record == nullptr) return QE_ERR_INVALID_PARAM;
    HashFlags(Le16At(record + 8), cfg.hashList1);
    HashFlags(Le16At(record + 10), cfg.hashList2);
    HashFlags(Le16At(record + 30), cfg.hashList3);
    HashFlags(Le16At(record + 12), cfg.hashList4);
    cfg.productWord = qe::fat::Be32At(record + 15);
    std::memcpy(cfg.furtherBytes, record + 19, 4);
    std::memcpy(cfg.furtherPair, record + 24, 2);
    cfg.byte32 = record[32];
    cfg.confirmMode = record[23];
    cfg.capability1 = (record[4] >> 1) & 1u;
    cfg.capability0 = record[4] & 1u;
    cfg.capability2 = (record[4] >> 2) & 1u;
    cfg.byte1 = record[1], cfg.byte2 = record[2], cfg.byte3 = record[3];
    cfg.featureWord = qe::fat::Be32At(record + 26);
  }
  // Applied after the record and in every mode, so it overrides record byte 23.
  if ((ctx->ability.capability[3] & 0x02) == 0) cfg.confirmMode = 1;
  DrvSet(ctx->slot, DRV_PARAM_TOKEN_CFG, nullptr, 0);
  return DrvSet(ctx->slot, DRV_PARAM_TOKEN_CFG, &cfg, sizeof cfg);
}

QE_API u32 GetMergedTokenCfg(u32 slot, BlkTokenCfgTag **cfg) {
  if (cfg == nullptr) return QE_ERR_INVALID_PARAM;
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_TOKEN_CFG, &p, &len); rc != 0) return rc;
  // A longer stored value is accepted; a shorter one would let callers read past its end.
  if (len < sizeof(BlkTokenCfgTag)) return QE_ERR_INVALID_DATA;
  *cfg = static_cast<BlkTokenCfgTag *>(p);
  return 0;
}
