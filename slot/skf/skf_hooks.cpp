// The shipped SKF hook table and the test seam in front of it.
#include "slot/skf/skf_hooks.h"

#include <atomic>

#include "common/runtime/qe_result.h"
#include "slot/xslot/xslot.h"

const BlkCustFunSkfTag gc_blkCustFunSkf = {
    sizeof(BlkCustFunSkfTag),
    nullptr,                    // 1 key-pair generation policy: filled by the key-pair layer
    nullptr,                    // 2 sign-before policy: filled by the signing layer
    nullptr,                    // 3 sign-before policy for finished hashes: filled by the signing layer
    PlatformSkfVerifyCachePin,  // 4
    nullptr,                    // 5
    nullptr,                    // 6
    nullptr,                    // 7
    nullptr,                    // 8
    nullptr,                    // 9
    CustSkfVerifyPin,           // 10
    nullptr,                    // 11
    nullptr,                    // 12 session-key unwrapping: filled by the session-key layer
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
