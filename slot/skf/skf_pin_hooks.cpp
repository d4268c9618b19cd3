// The PIN verification hooks of this build: the SKF one (entry 10 of the SKF hook table) and the PKCS#11 one.
#include <cstring>

#include "slot/lib/slot_hooks.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_hooks.h"
#include "slot/xslot/xslot.h"

namespace {

constexpr u32 kPolicyOperationSkfVerify = 4;
constexpr u32 kPolicyOperationPkcsVerify = 2;

// The product configuration's magic PIN marker: a caller that passes it asks the library to collect the PIN
// itself. Without a configuration no PIN is the marker.
bool IsMagicPin(const char *pin, u32 pinLen) {
  const BlkPlatParamTag *cfg = nullptr;
  if (qe::slot::GetPlatParam(&cfg) != 0 || cfg == nullptr) return false;
  const u32 markerLen = cfg->magicPinLen;
  if (markerLen == 0 || markerLen > sizeof cfg->magicPin) return false;
  return pinLen == markerLen && std::memcmp(pin, cfg->magicPin, markerLen) == 0;
}

}  // namespace

QE_API u32 CustSkfVerifyPin(u32, u32 app, u32 pinType, const char *pin) {
  const char *text = pin != nullptr ? pin : "";
  const u32 len = static_cast<u32>(std::strlen(text));
  if (IsMagicPin(text, len)) return XSlotUiVerifyPinDefaultMode(app, pinType, kPolicyOperationSkfVerify);
  return XSlotVerifyPin(app, pinType, reinterpret_cast<const u8 *>(pin), pin != nullptr ? len : 0);
}

QE_API u32 CustPkcsVerifyPinStdWithFp(u32, u32 app, u32 fingerprintFlag, const u8 *pin, u32 pinLen) {
  if (fingerprintFlag == 0) return XSlotVerifyPin(app, 2, pin, pinLen);
  return XSlotUiVerifyPinDefaultMode(app, 1, kPolicyOperationPkcsVerify);
}
