#include "token/funclist/cust_fun_common.h"

#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"

// The families define (and export) their fillers in their own folders.
extern "C" u32 FatTokenGetFunList(BlkTokenFunListTag *list);
extern "C" u32 GMTokenGetFunList(BlkTokenFunListTag *list);

namespace {

u32 Fill(PFN_TokenGetFunList filler, BlkTokenFunListTag *list) {
  if (filler == nullptr) return QE_ERR_INVALID_DATA;
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  return filler(list);
}

}  // namespace

QE_API u32 PlatformFatTokenGetFunList(BlkTokenFunListTag *list) { return Fill(FatTokenGetFunList, list); }

QE_API u32 PlatformGMTokenGetFunList(BlkTokenFunListTag *list) { return Fill(GMTokenGetFunList, list); }

// Declared extern "C" with default visibility in the header.
const BlkCustFunCommonTag gc_blkCustFunCommon = {sizeof(BlkCustFunCommonTag), GetProductConfigCfg,
                                                 PlatformFatTokenGetFunList, PlatformGMTokenGetFunList, nullptr};
