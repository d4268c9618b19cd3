// PIN verification, change and unblock, and the PIN cache operations. Every PIN buffer, plain or converted,
// is wiped before the operation returns.
#include "common/runtime/qe_memory.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_init_records.h"
#include "slot/lib/slot_pin_cache.h"
#include "token/shared/slot_result.h"
#include "token/common/token_records.h"
#include "token/fat/fat_token_cfg.h"
#include "token/usb/drv_transport.h"

namespace qe::slot {
namespace {

constexpr u32 kDeviceApp = 255;
constexpr u32 kPinRoom = 64;

// Any low digit matches, from 0xE06163C0 to 0xE06163CF, whatever number of tries is left. A
// blocked PIN has a code of its own, so callers that care test both.
bool IsWrongPin(u32 rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; }
bool IsBlocked(u32 rc) { return rc == 0xE0616983u; }

// A converted PIN, wiped when it goes out of scope.
struct Converted {
  // The destructor does the wiping, so the early returns in the operations below need no clean-up
  // of their own.
  u8 pin[kPinRoom] = {};
  u32 len = sizeof pin;
  ~Converted() { QeMemSafeClear(pin, sizeof pin); }
  // The type goes in by pointer and the conversion may change it, so callers must use the type as
  // it stands afterwards. The length is reset to the full room first, since the family overwrites
  // it with the real length.
  u32 From(BlkSlotRecordTag &record, u32 *type, const u8 *plain, u32 plainLen) {
    len = sizeof pin;
    return CallFamily(record.funList.PinExtConvert, record.slot, type, plain, plainLen, pin, &len);
  }
};

// Forgets the cached user PIN and user fingerprint of an application.
void ClearCache(BlkSlotRecordTag &record, u32 app) {
  // The results are ignored: clearing is a side step and must not replace the result of the PIN
  // operation itself.
  CallFamily(record.funList.CachePinClr, record.slot, app, 1u);
  CallFamily(record.funList.CachePinClr, record.slot, app, 6u);
}

// The PIN-entry modes of the merged token configuration: 5 means the token reads the PIN on its own
// keypad, so the caller may give none. A token without a merged configuration reads none.
constexpr u32 kPinOnToken = 5;
// The token information's verification method (confirmKind) of a token that reads fingerprints.
constexpr u32 kVerifiesFingerprints = 5;
// A failed lookup counts as no, so such a token needs its PIN from the caller.
bool VerifiesOnToken(u32 slot) {
  BlkTokenCfgTag *cfg = nullptr;
  return GetMergedTokenCfg(slot, &cfg) == 0 && cfg->byte2 == kPinOnToken;  // word 75
}
bool ChangesOnToken(u32 slot) {
  BlkTokenCfgTag *cfg = nullptr;
  return GetMergedTokenCfg(slot, &cfg) == 0 && cfg->byte3 == kPinOnToken;  // word 76
}

// Hook must be the exact signature of the function behind the pointer, as nothing checks it after
// the cast. Such a hook takes the place of the family's own operation.
template <typename Hook, typename... Args>
u32 CallReplacement(PFN_SlotHook hook, Args... args) {
  return reinterpret_cast<Hook>(reinterpret_cast<void (*)()>(hook))(args...);
}

}  // namespace
}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotVerifyPin(u32 handle, u32 pinType, const u8 *pin, u32 pinLen) {
  if (u32 rc = RemoteGuard(handle, pinType, pin, pinLen); rc != 0) return rc;
  return InTransaction(SlotOf(handle), [&](BlkSlotRecordTag &record) -> u32 {
    const u32 slot = record.slot;
    const bool device = pinType == 4 || pinType == 5;
    // The device types ignore the application in the handle and work on 255.
    const u32 app = device ? kDeviceApp : AppOf(handle);
    const bool known = (pinType >= 1 && pinType <= 7) || pinType == 17 || pinType == 18;
    if (!known || (pinType == 5 && record.tokenType != TOKEN_TYPE_GM)) return SLOT_ERR_INVALID_ARG;
    // A hook decides alone: its result is returned directly, with no conversion or caching here,
    // and it runs with the slot's transaction still open.
    if (PFN_SlotHook hook = SlotHooks().VerifyPin; hook != nullptr)
      return CallReplacement<u32 (*)(u32, u32, u32, const u8 *, u32)>(hook, slot, app, pinType, pin, pinLen);
    if (pinType == 6 || pinType == 7) {
      u8 answer[kPinRoom] = {};
      u32 answerLen = sizeof answer;
      // The finger is read by the token, so pin and pinLen play no part for types 6 and 7.
      u32 rc = CallFamily(record.funList.FpVerify, slot, app, pinType, 1u, answer, &answerLen);
      if (pinType == 6 && IsWrongPin(rc)) CallFamily(record.funList.CachePinClr, slot, app, 6u);
      if (pinType == 6 && rc == 0 && answerLen != 0) SlotCachePinSetInner(&record, app, 6, answer, answerLen);
      QeMemSafeClear(answer, sizeof answer);
      return rc;
    }
    // Without a PIN the caller logs out, unless the token takes the PIN on its keypad.
    if (pin == nullptr && pinLen == 0 && !VerifiesOnToken(slot)) {
      // This clears the cached user PIN and fingerprint whichever remaining PIN type was named,
      // and always reports success.
      ClearCache(record, app);
      return 0;
    }
    // A pointer without a length, or a length without a pointer, is refused; with neither, the
    // token reads the PIN itself.
    if ((pin == nullptr) != (pinLen == 0)) return SLOT_ERR_INVALID_ARG;
    u32 type = pinType;
    Converted converted;
    if (u32 rc = converted.From(record, &type, pin, pinLen); rc != 0) return rc;
    // The converted type decides, not the one the caller gave.
    const u32 rc = type == 4 ? CallFamily(record.funList.VerifyDevAuthKey, slot, +converted.pin, converted.len)
                             : CallFamily(record.funList.VerifyPin, slot, app, type, +converted.pin, converted.len);
    // Only the user PIN touches the cache. A call that came in as 17 goes on from here only if the
    // conversion turned its type into 1.
    if (type != 1) return rc;
    // After a refusal or a block the cached value can no longer be relied on. Other errors, such
    // as a lost transfer, say nothing about the PIN and leave the cache alone.
    if (IsWrongPin(rc) || IsBlocked(rc)) ClearCache(record, app);
    // A PIN entered on the token never passed through here: there is nothing to cache.
    if (rc == 0 && pin != nullptr) SlotCachePinSetInner(&record, app, 17, converted.pin, converted.len);
    return rc;
  });
}

QE_API u32 SlotChangePin(u32 handle, u32 pinType, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen) {
  if (u32 rc = RemoteGuard(handle, pinType, oldPin, oldLen, newPin, newLen); rc != 0) return rc;
  return InTransaction(SlotOf(handle), [&](BlkSlotRecordTag &record) -> u32 {
    const u32 slot = record.slot;
    const bool device = pinType == 4 || pinType == 5;
    const u32 app = device ? kDeviceApp : AppOf(handle);
    if (pinType == 4) {
      // The device key is set without proof of the old one, so an old value is refused outright;
      // the new one has 1 to 36 bytes.
      if (oldPin != nullptr || oldLen != 0 || newPin == nullptr || newLen < 1 || newLen > 36)
        return SLOT_ERR_INVALID_ARG;
    } else {
      const bool known = pinType == 1 || pinType == 2 || pinType == 5 || pinType == 17 || pinType == 18;
      const bool given = oldPin != nullptr && oldLen != 0 && newPin != nullptr && newLen != 0;
      // A token that takes both PINs on its keypad gets none from the caller.
      if (!known || (!given && !ChangesOnToken(slot))) return SLOT_ERR_INVALID_ARG;
      // For a keypad token all four values may be missing, but a pointer and its length still have
      // to agree.
      if ((oldPin == nullptr) != (oldLen == 0) || (newPin == nullptr) != (newLen == 0)) return SLOT_ERR_INVALID_ARG;
    }
    // Reached only with checked arguments, so a replacement sees the same rules kept as the family
    // does.
    if (PFN_SlotHook hook = SlotHooks().ChangePin; hook != nullptr)
      return CallReplacement<u32 (*)(u32, u32, u32, const u8 *, u32, const u8 *, u32)>(hook, slot, app, pinType, oldPin,
                                                                                      oldLen, newPin, newLen);
    u32 type = pinType;
    Converted newConverted;
    if (pinType == 4) {
      if (u32 rc = newConverted.From(record, &type, newPin, newLen); rc != 0) return rc;
      return CallFamily(record.funList.ChangeDevAuthKey, slot, +newConverted.pin, newConverted.len);
    }
    Converted oldConverted;
    if (u32 rc = oldConverted.From(record, &type, oldPin, oldLen); rc != 0) return rc;
    // The first conversion may have changed the type. It is set back so that the new PIN is
    // converted from the same starting type as the old one.
    type = pinType;
    if (u32 rc = newConverted.From(record, &type, newPin, newLen); rc != 0) return rc;
    const u32 rc = CallFamily(record.funList.ChangePin, slot, app, type, +oldConverted.pin, oldConverted.len,
                              +newConverted.pin, newConverted.len);
    // A changed user PIN makes the cached one useless, and a refused old PIN makes it doubtful.
    // Other failures leave the token's PIN as it was, so the cache stays.
    if (IsWrongPin(rc) || (rc == 0 && type == 1)) ClearCache(record, app);
    return rc;
  });
}

QE_API u32 SlotUnblockPinEx(u32 app, u32 convert, const u8 *soPin, u32 soPinLen, const u8 *newPin, u32 newPinLen) {
  if (u32 rc = RemoteGuard(app, convert, soPin, soPinLen, newPin, newPinLen); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    const u32 slot = record.slot, index = AppOf(app);
    // Unlike verification and change, unblocking has no keypad case: both PINs must be given.
    if (soPin == nullptr || soPinLen == 0 || newPin == nullptr || newPinLen == 0) return SLOT_ERR_INVALID_ARG;
    u32 rc = 0;
    if (PFN_SlotHook hook = SlotHooks().UnblockPin; hook != nullptr) {
      rc = CallReplacement<u32 (*)(u32, u32, u32, const u8 *, u32, const u8 *, u32)>(hook, slot, index, convert, soPin,
                                                                                    soPinLen, newPin, newPinLen);
    } else {
      Converted so, user;
      // convert picks the pair of types handed to the conversion: 0 gives 18 and 17, anything else
      // gives 2 and 1.
      u32 soType = convert == 0 ? 18 : 2, userType = convert == 0 ? 17 : 1;
      if (rc = so.From(record, &soType, soPin, soPinLen); rc != 0) return rc;
      if (rc = user.From(record, &userType, newPin, newPinLen); rc != 0) return rc;
      rc = CallFamily(record.funList.UnblockPin, slot, index, +so.pin, so.len, +user.pin, user.len);
    }
    if (rc != 0) return rc;
    // Reached after success by either route, hook or family: the user PIN is new, so the cached
    // values are out of date.
    ClearCache(record, index);
    return 0u;
  });
}

QE_API u32 SlotUnblockPinRemote(u32 app, BlkRemoteAuthParamTag *param, u32 convert, const u8 *newPin, u32 newPinLen) {
  if (u32 rc = RemoteGuard(app, param, convert, newPin, newPinLen); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  // Fetched before the transaction, because both modes depend on it: the maximum PIN length in
  // mode 1, the default user PIN in mode 0.
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    const u32 slot = record.slot, index = AppOf(app);
    if (param == nullptr || newPin == nullptr || newPinLen == 0) return SLOT_ERR_INVALID_ARG;
    // The family takes the old PIN as (pointer, length) in its two untyped arguments.
    auto length = [](u32 len) { return reinterpret_cast<void *>(static_cast<uintptr_t>(len)); };
    u32 rc = 0;
    if (param->mode == 1) {
      // In this mode the new PIN goes to the family unconverted and without an old PIN, so its
      // length is checked here against the configured maximum.
      if (param->data == nullptr || param->dataLen == 0 || newPinLen > cfg->userPinMax) return SLOT_ERR_INVALID_ARG;
      rc = CallFamily(record.funList.UnblockPinRemote, slot, index, static_cast<const BlkRemoteAuthParamTag *>(param),
                      static_cast<void *>(nullptr), length(0), newPin, newPinLen);
    } else if (param->mode == 0) {
      // This mode needs both data items of the record, where mode 1 needs only the first.
      if (param->data == nullptr || param->dataLen == 0 || param->data2 == nullptr || param->data2Len == 0)
        return SLOT_ERR_INVALID_ARG;
      // The token still has the configured default user PIN as the old one.
      Converted old, fresh;
      u32 oldType = 1, newType = convert == 0 ? 17 : 1;
      if (rc = old.From(record, &oldType, cfg->defaultUserPin, cfg->defaultUserPinLen); rc != 0) return rc;
      if (rc = fresh.From(record, &newType, newPin, newPinLen); rc != 0) return rc;
      rc = CallFamily(record.funList.UnblockPinRemote, slot, index, static_cast<const BlkRemoteAuthParamTag *>(param),
                      static_cast<void *>(old.pin), length(old.len), +fresh.pin, fresh.len);
    } else {
      return SLOT_ERR_INVALID_ARG;
    }
    if (rc != 0) return rc;
    ClearCache(record, index);
    return 0u;
  });
}

QE_API u32 SlotUnblockPin(u32 app, const u8 *soPin, u32 soPinLen, const u8 *newPin, u32 newPinLen) {
  // A convert of 1 selects the types 2 and 1.
  return SlotUnblockPinEx(app, 1, soPin, soPinLen, newPin, newPinLen);
}

QE_API u32 SlotGetPinInfo(u32 app, u32 pinType, u32 *maxRetries, u32 *retriesLeft, u32 *pinState) {
  if (u32 rc = RemoteGuard(app, pinType, maxRetries, retriesLeft, pinState); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // Types 4, 17 and 18, which verification accepts, have no retry information here.
    if (pinType != 1 && pinType != 2 && pinType != 5 && pinType != 6 && pinType != 7) return SLOT_ERR_INVALID_ARG;
    u32 maximum = 0, left = 0, state = 0;
    if (u32 rc = CallFamily(record.funList.GetPinInfo, record.slot, AppOf(app), pinType, &maximum, &left, &state);
        rc != 0)
      return rc;
    // Each output is optional, and none is written unless the family's call succeeded.
    if (maxRetries != nullptr) *maxRetries = maximum;
    if (retriesLeft != nullptr) *retriesLeft = left;
    if (pinState != nullptr) *pinState = state;
    return 0u;
  });
}

QE_API u32 SlotCachePinSetEx(u32 app, u32 pinType, const u8 *pin, u32 pinLen) {
  if (u32 rc = RemoteGuard(app, pinType, pin, pinLen); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) {
    // Type 1 is stored as 1 and any other value as 17, so an unknown type is not refused.
    return SlotCachePinSetInner(&record, AppOf(app), pinType == 1 ? 1 : 17, pin, pinLen);
  });
}

QE_API u32 SlotCachePinSet(u32 app, const u8 *pin, u32 pinLen) { return SlotCachePinSetEx(app, 1, pin, pinLen); }

QE_API u32 SlotCachePinClr(u32 app) {
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = SlotTransactionBeginEx(SlotOf(app), 0, &record, kWaitForever); rc != 0) return rc;
  // Asked with the transaction already open, so a refusal has to pass through SlotTransactionEnd
  // like any other result.
  u32 rc = RemoteGuard(app);
  if (rc == 0) rc = CallFamily(record->funList.CachePinClr, record->slot, AppOf(app), 1u);
  if (rc == 0) rc = CallFamily(record->funList.CachePinClr, record->slot, AppOf(app), 6u);
  SlotTransactionEnd(record);
  return rc;
}

QE_API u32 SlotCachePinVerifyEx(u32 app, u32 allowFingerprint) {
  if (u32 rc = RemoteGuard(app, allowFingerprint); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  // With caching switched off there can be nothing to verify, so neither the slot nor the token is
  // troubled.
  if (cfg->pinCacheType == 0) return SLOT_ERR_NO_CACHED_PIN;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    const u32 slot = record.slot, index = AppOf(app);
    BlkTokenInfoTag info{};
    info.size = kTokenInfoSizeV2;
    info.version = 2;
    if (u32 rc = CallFamily(record.funList.GetInfo, slot, &info); rc != 0) return rc;
    // The cached fingerprint goes first when the caller allows it, the token reads fingerprints and one is
    // enrolled.
    u32 candidates[2] = {1, 0};
    if ((allowFingerprint & 1) != 0 && info.confirmKind == kVerifiesFingerprints) {
      u8 enrolled[32] = {};
      u32 enrolledLen = sizeof enrolled;
      if (u32 rc = CallFamily(record.funList.FpEnum, slot, index, 6u, +enrolled, &enrolledLen); rc != 0) return rc;
      if (enrolledLen != 0) candidates[0] = 6, candidates[1] = 1;
    }
    for (u32 type : candidates) {
      if (type == 0) break;
      BlkPinCacheEntryTag entry{};
      u32 rc = CallFamily(record.funList.CachePinGet, slot, index, type, cfg->pinCacheType, reinterpret_cast<u8 *>(&entry));
      if (rc == SLOT_ERR_NO_CACHED_PIN) continue;
      if (rc != 0) return rc;
      // An empty, oversized or expired entry is passed over like a missing one, and the next
      // candidate gets its turn.
      if (entry.length == 0 || entry.length > sizeof entry.pin || CheckPinIsExpired(entry.expiry) != 0) continue;
      u32 maximum = 0, left = 0, state = 0;
      // The counter is read first because a stale value would cost a try. With none left the entry
      // is dropped without being presented.
      if (rc = CallFamily(record.funList.GetPinInfo, slot, index, type, &maximum, &left, &state); rc != 0) return rc;
      if (left == 0) {
        CallFamily(record.funList.CachePinClr, slot, index, type);
        continue;
      }
      u8 plain[kPinRoom] = {};
      u32 plainLen = sizeof plain;
      rc = EncPin2Pin(slot, entry.pin, entry.length, plain, &plainLen);
      // The entry is wiped as soon as its plain form exists, and the plain form straight after
      // use, so each stays in memory only as long as needed.
      QeMemSafeClear(&entry, sizeof entry);
      if (rc != 0 || plainLen == 0) {
        QeMemSafeClear(plain, sizeof plain);
        continue;
      }
      rc = type == 1 ? CallFamily(record.funList.VerifyPin, slot, index, 1u, +plain, plainLen)
                     : CallFamily(record.funList.FpVerifyPINToken, slot, index, 6u, +plain, plainLen);
      QeMemSafeClear(plain, sizeof plain);
      // A cached PIN the token refuses is stale (changed elsewhere): it is never tried again.
      if (IsWrongPin(rc) || IsBlocked(rc)) CallFamily(record.funList.CachePinClr, slot, index, type);
      // Once a value has been presented its result is final: a refused fingerprint does not lead
      // on to the cached PIN. Only the code for a missing entry lets the loop continue.
      if (rc != SLOT_ERR_NO_CACHED_PIN) return rc;
    }
    return SLOT_ERR_NO_CACHED_PIN;
  });
}

// The 0 leaves the fingerprint out, so only the cached PIN is tried.
QE_API u32 SlotCachePinVerify(u32 app) { return SlotCachePinVerifyEx(app, 0); }
