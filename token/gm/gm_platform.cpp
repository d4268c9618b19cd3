/*
 * Hands out the product configuration record: an installed one from the atomic pointer comes
 * first, otherwise the common hook table is asked, on each call anew because its answer is not
 * kept.
 */
#include "token/gm/gm_platform.h"

#include <atomic>

#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"
#include "token/funclist/cust_fun_common.h"

namespace qe::gm {

namespace {
std::atomic<const BlkPlatParamTag *> g_record{nullptr};
}

u32 ProductConfig(const BlkPlatParamTag **record) {
  if (const BlkPlatParamTag *r = g_record.load(); r != nullptr) return *record = r, 0u;
  if (gc_blkCustFunCommon.GetProductConfigCfg == nullptr) return QE_ERR_INVALID_DATA;
  void *p = nullptr;
  if (u32 rc = gc_blkCustFunCommon.GetProductConfigCfg(&p); rc != 0) return rc;
  // A hook may report success without a record; callers dereference the result, so that counts as
  // an error.
  if (p == nullptr) return QE_ERR_INVALID_DATA;
  *record = static_cast<const BlkPlatParamTag *>(p);
  return 0;
}

void SetProductConfigForTesting(const BlkPlatParamTag *record) { g_record = record; }

}  // namespace qe::gm
