// Slot hooks 14 and 15: the PIN entry behind SlotUiVerifyPin and SlotUiChangePin. A PIN comes from the UI
// request layer's dialog and goes to the token; a fingerprint needs no dialog, the token reads the finger.
// Every dialog record and every converted PIN is wiped on every path.
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "slot/platform/cust_fun_slot.h"
#include "token/shared/slot_result.h"
#include "token/shared/ui_request.h"
#include "token/common/token_records.h"

namespace {

constexpr u32 kFingerNotMatched = 0xE06163CF;
constexpr u32 kUiKindGetPin = 1, kUiKindGetChangePin = 5;
constexpr u32 kModeFlagged = 2;

u32 Slot(u32 handle) { return handle & 0xFF; }
u32 AppIndex(u32 handle) { return (handle >> 8) & 0xFF; }
bool IsFingerprint(u32 type) { return type == 6 || type == 7; }

// A dialog record or a converted PIN, wiped when it goes out of scope.
template <typename Record>
struct Wiped {
  Record r{};
  ~Wiped() { QeMemSafeClear(&r, sizeof r); }
};

struct ConvertedPin {
  u8 pin[64];
  u32 len;
};

u32 Convert(BlkSlotRecordTag &record, u32 *type, const BlkUiPinRecordTag &plain, ConvertedPin *out) {
  if (record.funList.PinExtConvert == nullptr) return QE_ERR_INVALID_DATA;
  out->len = sizeof out->pin;
  // A record whose length word exceeds its text is refused as the conversion refuses a long PIN.
  if (plain.len > sizeof plain.text) return SLOT_ERR_INVALID_ARG;
  return record.funList.PinExtConvert(record.slot, type, reinterpret_cast<const u8 *>(plain.text), plain.len,
                                      out->pin, &out->len);
}

// The finger on the token, up to the configured number of attempts while the token has tries left. The
// slot stays locked for the whole loop, so no other caller gets between two attempts.
u32 VerifyFingerprint(u32 app, u32 type) {
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = qe::slot::GetPlatParam(&cfg); rc != 0) return rc;
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = SlotTransactionBegin(Slot(app), &record); rc != 0) return rc;
  // No attempt configured means no finger was read: that is no verification, never a success.
  u32 rc = SLOT_ERR_NOT_CONFIRMED;
  for (u32 attempt = 0; attempt < cfg->fpVerifyAttempts; ++attempt) {
    rc = SlotVerifyPin(app, type, nullptr, 0);
    if (rc != kFingerNotMatched) break;
    u32 left = 0;
    if (SlotGetPinInfo(app, type, nullptr, &left, nullptr) != 0 || left == 0) break;
  }
  SlotTransactionEnd(record);
  return rc;
}

}  // namespace

QE_API u32 PlatformUiVerifyPinWithFpOnPC(u32 app, u32 pinType, u32 mode) {
  if (IsFingerprint(pinType)) return VerifyFingerprint(app, pinType);
  BlkUiConfigTag cfg{};
  if (u32 rc = SlotUiGetAppConfig(Slot(app), AppIndex(app), kUiKindGetPin, &cfg); rc != 0) return rc;
  Wiped<BlkUiPinRecordTag> pin;
  if (u32 rc = UiMidGetPin(&cfg, pinType, mode == kModeFlagged ? 1 : 0, &pin.r); rc != 0) return rc;
  if (pin.r.len > sizeof pin.r.text) return SLOT_ERR_INVALID_ARG;
  return SlotVerifyPin(app, pinType, reinterpret_cast<const u8 *>(pin.r.text), pin.r.len);
}

QE_API u32 PlatformUiChangePinCommon(u32 app, u32 pinType) {
  BlkUiConfigTag cfg{};
  if (u32 rc = SlotUiGetAppConfig(Slot(app), AppIndex(app), kUiKindGetChangePin, &cfg); rc != 0) return rc;
  Wiped<BlkUiPinRecordTag> oldPin, newPin;
  if (u32 rc = UiMidGetChangePin(&cfg, pinType, &oldPin.r, &newPin.r); rc != 0) return rc;
  return SlotChangePinAndClearParam(Slot(app), AppIndex(app), pinType, &oldPin.r, &newPin.r);
}

QE_API u32 SlotChangePinAndClearParam(u32 slot, u32 app, u32 pinType, BlkUiPinRecordTag *oldPin,
                                      BlkUiPinRecordTag *newPin) {
  if (oldPin == nullptr || newPin == nullptr) return SLOT_ERR_INVALID_ARG;
  BlkSlotRecordTag *record = nullptr;
  u32 rc = SlotTransactionBegin(slot, &record);
  Wiped<ConvertedPin> oldConverted, newConverted;
  u32 type = pinType;
  if (rc == 0) rc = Convert(*record, &type, *oldPin, &oldConverted.r);
  type = pinType;
  if (rc == 0) rc = Convert(*record, &type, *newPin, &newConverted.r);
  QeMemSafeClear(oldPin, sizeof *oldPin);
  QeMemSafeClear(newPin, sizeof *newPin);
  if (rc == 0)
    rc = record->funList.ChangePin == nullptr
             ? QE_ERR_INVALID_DATA
             : record->funList.ChangePin(slot, app, type, oldConverted.r.pin, oldConverted.r.len, newConverted.r.pin,
                                         newConverted.r.len);
  if (record != nullptr) SlotTransactionEnd(record);
  return rc;
}
