/*
 * Fills the slot layer's constant hook table for this platform and defines its simplest hooks: the
 * remote-session guard, the signature length, the cached-PIN type and a certificate-import stub.
 * The remaining entries point to functions defined elsewhere. The initialiser is positional, so a
 * function's place must match the field order of BlkCustFunSlotTag.
 */
#include "slot/platform/cust_fun_slot.h"

#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"
#include "slot/platform/sign_data.h"
#include "token/shared/slot_result.h"

QE_API u32 PlatformDetectRemoteDeskStd(...) { return QeOsProcRunInRemoteSession() ? SLOT_ERR_REMOTE_SESSION : 0; }

// The division comes first: keyAlg 2 with 256 bits gives 32 * 2 = 64 bytes, another algorithm with
// 2048 bits gives 256.
QE_API u32 PlatformGetSignatureLen(u32, u32 keyAlg, u32 keyBits, u32, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  *len = keyBits / 8 * (keyAlg == 2 ? 2 : 1);
  return 0;
}

QE_API u32 PlatformPinGetCacheTypeCfg(u32, u32 pinType, u32 *cacheType) {
  if (cacheType == nullptr) return QE_ERR_INVALID_PARAM;
  // Other PIN types are answered with 0 before the product configuration is read, so a failing
  // read can only affect PIN type 1.
  if (pinType != 1) {
    *cacheType = 0;
    return 0;
  }
  void *record = nullptr;
  if (u32 rc = GetProductConfigCfg(&record); rc != 0) return rc;
  *cacheType = static_cast<const BlkPlatParamTag *>(record)->pinCacheType;
  return 0;
}

QE_API u32 CustImportCert() { return 0; }

// Declared extern "C" with default visibility in the header.
const BlkCustFunSlotTag gc_blkCustFunSlot = {
    sizeof(BlkCustFunSlotTag),
    nullptr,                       // [1]
    nullptr,                       // [2]
    nullptr,                       // [3]
    nullptr,                       // [4]
    PlatformDelCntIfFull,          // [5]
    nullptr,                       // [6]
    nullptr,                       // [7]
    PlatformDelCertSameDn,         // [8]
    CustParseSignDataType,         // [9]
    nullptr,                       // [10]
    nullptr,                       // [11]
    PlatformPinGetPermissionCfg,   // [12]
    PlatformPinGetCacheTypeCfg,    // [13]
    PlatformUiVerifyPinWithFpOnPC, // [14]
    PlatformUiChangePinCommon,     // [15]
    nullptr,                       // [16]
    PlatformGetSignatureLen,       // [17]
    nullptr,                       // [18]
    PlatformDetectRemoteDeskStd,   // [19]
    nullptr,                       // [20]
    nullptr,                       // [21]
    nullptr,                       // [22]
    nullptr,                       // [23]
    CustImportCert,                // [24]
};
