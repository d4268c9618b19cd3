/*
 * Answers the Fat family's configuration queries from one switchable source. GetProductConfig
 * zeroes the caller's block, then lets either the installed source or FromCommonTable fill it. The
 * table path copies field by field out of the record the hook points to, so fields it does not
 * set, such as sleepCheckOff, stay 0.
 */
#include "token/fat/fat_platform_seam.h"

#include <atomic>

#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"
#include "token/funclist/cust_fun_common.h"

namespace qe::fat {

namespace {
std::atomic<ProductConfigSource> g_source{nullptr};

// The values the family reads, from the product configuration record of the common hook table.
u32 FromCommonTable(BlkFatProductCfgTag *out) {
  // Each failure exit comes before the first write, so the caller then holds an all-zero block.
  if (gc_blkCustFunCommon.GetProductConfigCfg == nullptr) return QE_ERR_INVALID_DATA;
  void *p = nullptr;
  if (u32 rc = gc_blkCustFunCommon.GetProductConfigCfg(&p); rc != 0) return rc;
  if (p == nullptr) return QE_ERR_INVALID_DATA;
  const auto *record = static_cast<const BlkPlatParamTag *>(p);
  out->productCode = record->productCode;
  // A length above 64 counts as no default PIN: it becomes 0 and nothing is copied.
  out->defaultUserPinLen = record->defaultUserPinLen <= sizeof out->defaultUserPin ? record->defaultUserPinLen : 0;
  std::memcpy(out->defaultUserPin, record->defaultUserPin, out->defaultUserPinLen);
  out->initWithPinChange = record->initWithPinChange;
  out->keySpecSwitch = record->singleKeySlot;
  for (u32 i = 0; i < 7; ++i) out->confirm[i] = {record->confirm[i].timeoutSeconds, record->confirm[i].enabled};
  // The copy leaves out the NUL; the terminator comes from the zeroing in GetProductConfig.
  std::memcpy(out->manufacturer, record->companyName, strnlen(record->companyName, sizeof record->companyName));
  std::memcpy(out->caName, record->caName, strnlen(record->caName, sizeof record->caName));
  out->algorithmWord = record->capabilityWord;
  out->serialFromMediaId = record->serialForm;
  out->pinCacheLocation = record->pinCacheType;
  out->uiMode = record->uiMode;
  out->remoteAuthAlg = record->remoteAuthHash;
  out->userPinMin = record->userPinMin, out->userPinMax = record->userPinMax;
  out->adminPinMin = record->adminPinMin, out->adminPinMax = record->adminPinMax;
  out->labelMin = record->labelMin, out->labelMax = record->labelMax;
  return 0;
}

}

void SetProductConfigSource(ProductConfigSource source) { g_source = source; }

u32 GetProductConfig(BlkFatProductCfgTag *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  *out = BlkFatProductCfgTag{};
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // the source.
  ProductConfigSource s = g_source.load();
  return s != nullptr ? s(out) : FromCommonTable(out);
}

}  // namespace qe::fat
