// The shipped SKF hook table and the test seam in front of it.
#include "slot/skf/skf_hooks.h"

#include <atomic>

#include "common/runtime/qe_result.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/xslot/xslot.h"

const BlkCustFunSkfTag gc_blkCustFunSkf = {
    sizeof(BlkCustFunSkfTag),
    PlatformSkfGenKeyPairBefore,  // 1
    PlatformSkfSignBefore,        // 2
    PlatformSkfSignBefore,        // 3
    PlatformSkfVerifyCachePin,  // 4
    nullptr,                    // 5
    nullptr,                    // 6
    nullptr,                    // 7
    nullptr,                    // 8
    nullptr,                    // 9
    CustSkfVerifyPin,           // 10
    nullptr,                    // 11
    PlatformSkfWrappedDataToEncSKey,  // 12
    nullptr,                    // 13
};

QE_API u32 PlatformSkfVerifyCachePin(u32, u32 app, u32) { return XSlotCachePinVerifyEx(app, 1); }

namespace qe::skf {
namespace {
std::atomic<const BlkCustFunSkfTag *> gs_testTable{nullptr};
}

const BlkCustFunSkfTag &SkfHooks() {
  const BlkCustFunSkfTag *t = gs_testTable.load(std::memory_order_acquire);
  return t != nullptr ? *t : gc_blkCustFunSkf;
}

void SetSkfHooksForTesting(const BlkCustFunSkfTag *table) { gs_testTable.store(table, std::memory_order_release); }

u32 SkfCachePinVerify(u32 slot, u32 app, u32 operation) {
  PFN_SkfVerifyCachePin hook = SkfHooks().VerifyCachePin;
  return hook == nullptr ? QE_ERR_INVALID_DATA : hook(slot, app, operation);
}

u32 SkfPinCheck(u32 pinType, const char *pin) {
  PFN_SkfPinCheck hook = SkfHooks().PinCheck;
  return hook == nullptr ? 0 : hook(pinType, pin);
}

}  // namespace qe::skf
