// Access control of an application: PIN verification, change, unblocking, information and log-out, with the
// retry counts outside clients expect.
#include <cstring>

#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_pin_text.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// The two numberings run in opposite directions: ADMIN_TYPE 0 becomes 2 here, while USER_TYPE 1
// stays 1. Passing an SKF type straight to an XSlot call would therefore address the wrong PIN for
// an administrator.
constexpr u32 kSlotUserPin = 1;
constexpr u32 kSlotAdminPin = 2;

// The standard's PIN types (ADMIN_TYPE 0, USER_TYPE 1) to the slot layer's; false for any other.
bool SlotPinType(ULONG type, u32 *slotType) {
  // An unknown type leaves *slotType untouched, so callers must test the result before they use
  // it.
  if (type != ADMIN_TYPE && type != USER_TYPE) return false;
  *slotType = type == USER_TYPE ? kSlotUserPin : kSlotAdminPin;
  return true;
}


// The result of a verification, change or unblocking with its retry count: a wrong PIN reports the tries
// left, a blocked one 0, a success the remaining tries as the token reports them. A success stays a success
// when that report cannot be read; the count is then left as it was.
u32 PinResult(u32 rc, u32 slotApp, u32 slotType, ULONG *retries) {
  // Both codes mean a blocked PIN. The first is the zero end of the counted range tested next, so
  // it has to be caught here or it would need its own case there.
  if (rc == 0xE06163C0u || rc == 0xE0616983u) {
    *retries = 0;
    return SAR_PIN_LOCKED;
  }
  // The low four bits carry the tries left: 0xE06163C3 stores 3 and 0xE06163CF stores 15, the
  // highest count this form can express.
  if (rc >= 0xE06163C1u && rc <= 0xE06163CFu) {
    *retries = rc & 0xFu;
    return SAR_PIN_INCORRECT;
  }
  // Any other failure says nothing about the PIN, so the code goes back unchanged and *retries
  // keeps the caller's value.
  if (rc != 0) return rc;
  u32 left = 0;
  if (XSlotGetPinInfo(slotApp, slotType, nullptr, &left, nullptr) == 0) *retries = left;
  return 0;
}

}  // namespace

// Validates the type and the count pointer, resolves the application, then verifies through the
// hook or the slot layer. Both ways give a slot-layer code, which PinResult splits into a result
// and a count.
QE_API ULONG QeSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
  return SkfRun("QeSKF_VerifyPIN", [&](SkfCall &call) -> u32 {
    u32 type = 0;
    if (!SlotPinType(ulPINType, &type)) return SAR_USER_TYPE_INVALID;
    // PinResult writes through this pointer without a test, so a null one has to be refused before
    // the token is asked and a try possibly spent.
    if (pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    u32 rc = 0;
    if (PFN_SkfVerifyPin verify = SkfHooks().VerifyPin; verify != nullptr) {
      // An installed hook receives the text before SkfPinCheck could refuse it. CustSkfVerifyPin
      // relies on this: it accepts a null text and may have the library collect the PIN itself.
      rc = verify(app->slot, app->slotApp, type, szPIN);
    } else {
      if (u32 refused = SkfPinCheck(ulPINType, szPIN); refused != 0) return refused;
      rc = XSlotVerifyPin(app->slotApp, type, PinBytes(szPIN), PinLength(szPIN));
    }
    return PinResult(rc, app->slotApp, type, pulRetryCount);
  });
}

QE_API ULONG QeSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                             ULONG *pulRetryCount) {
  return SkfRun("QeSKF_ChangePIN", [&](SkfCall &call) -> u32 {
    // Both texts are checked before the handle is resolved, so a refused PIN is reported even when
    // the handle is bad too, and no try is spent on the token.
    if (u32 refused = SkfPinCheck(ulPINType, szOldPin); refused != 0) return refused;
    if (u32 refused = SkfPinCheck(ulPINType, szNewPin); refused != 0) return refused;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    u32 type = 0;
    if (!SlotPinType(ulPINType, &type)) return SAR_USER_TYPE_INVALID;
    if (pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    const u32 rc = XSlotChangePin(app->slotApp, type, PinBytes(szOldPin), PinLength(szOldPin), PinBytes(szNewPin),
                                  PinLength(szNewPin));
    // The count belongs to the PIN being changed, because the old value of that same PIN is what
    // the token verifies.
    return PinResult(rc, app->slotApp, type, pulRetryCount);
  });
}

QE_API ULONG QeSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                              ULONG *pulRetryCount) {
  return SkfRun("QeSKF_UnblockPIN", [&](SkfCall &call) -> u32 {
    if (u32 refused = SkfPinCheck(ADMIN_TYPE, szAdminPIN); refused != 0) return refused;
    if (u32 refused = SkfPinCheck(USER_TYPE, szNewUserPIN); refused != 0) return refused;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    const u32 rc = XSlotUnblockPin(app->slotApp, PinBytes(szAdminPIN), PinLength(szAdminPIN), PinBytes(szNewUserPIN),
                                   PinLength(szNewUserPIN));
    // The administrator PIN is the one presented here, so after a success the count is read for it
    // and not for the user PIN that was just reset.
    return PinResult(rc, app->slotApp, kSlotAdminPin, pulRetryCount);
  });
}

// Reads the counts without presenting a PIN. The slot layer fills the two count outputs directly,
// and its result is returned as it is.
QE_API ULONG QeSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                              ULONG *pulRemainRetryCount, BOOL *pbDefaultPin) {
  return SkfRun("QeSKF_GetPINInfo", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    u32 type = 0;
    if (!SlotPinType(ulPINType, &type)) return SAR_USER_TYPE_INVALID;
    if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr) {
      return SAR_INVALIDPARAMERR;
    }
    // The token's flag goes through a local so that *pbDefaultPin becomes exactly 0 or 1. It is 1
    // only when the read succeeded and the flag equals 1; a failed read stores 0.
    u32 flag = 0;
    const u32 rc = XSlotGetPinInfo(app->slotApp, type, pulMaxRetryCount, pulRemainRetryCount, &flag);
    *pbDefaultPin = rc == 0 && flag == 1 ? 1 : 0;
    return rc;
  });
}

QE_API ULONG QeSKF_ClearSecureState(HAPPLICATION hApplication) {
  return SkfRun("QeSKF_ClearSecureState", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    return XSlotClearSecureState(app->slotApp);
  });
}
