// User types, PIN verification, change and unblock, and the application cache functions of the back end.
#include <cstring>
#include <vector>

#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

// Slot-library PIN types.
constexpr u32 kSlotPinUser = 1, kSlotPinAdmin = 2;
constexpr u32 kTokenFlagPinToChange = 0x00080000;

struct WorkingApp {
  u32 pinType = 0;
  u32 app = 0;
};

// The PIN type of the user type and the open working application.
u32 OpenForUser(u32 slot, u32 userType, WorkingApp *out) {
  char name[kAppNameMax + 1] = {};
  u32 room = sizeof name;
  if (u32 rc = pklibCheckUserType(slot, userType, &out->pinType, name, &room); rc != 0) return rc;
  return AssertAppOpen(slot, name, &out->app);
}

u32 SlotPinType(u32 pinType) {
  if (pinType == kCkuUser) return kSlotPinUser;
  if (pinType == kCkuSo) return kSlotPinAdmin;
  return 0;
}

// Takes the cache entries of `slot` out of the cache and hands back their application handles.
std::vector<u32> TakeSlotApps(u32 slot) {
  PklibState &state = State();
  std::lock_guard lock(state.mutex);
  std::vector<u32> handles;
  if (state.appCache == nullptr) return handles;
  void *item = nullptr;
  while (QeListGetNext(state.appCache, item, &item) == 0 && item != nullptr) {
    const auto *entry = static_cast<BlkPklibAppNodeTag *>(item);
    if (entry->slot == slot) handles.push_back(entry->hApp);
  }
  BlkPklibAppNodeTag key{};
  key.slot = slot;
  QeListDeleteAll(state.appCache, &key, [](void *stored, void *k) -> int {
    return static_cast<BlkPklibAppNodeTag *>(stored)->slot == static_cast<BlkPklibAppNodeTag *>(k)->slot ? 0 : 1;
  });
  return handles;
}

}  // namespace

QE_API u32 PKLib_CheckUserType(u32 slot, u32 userType, u64 *pinType) {
  return Boundary([&]() -> u32 {
    u32 type = 0;
    if (u32 rc = pklibCheckUserType(slot, userType, &type, nullptr, nullptr); rc != 0) return rc;
    if (pinType != nullptr) *pinType = type;
    return 0;
  });
}

QE_API u32 PKLib_VerifyPin(u64 slot, const u8 *pin, u8 pinLen, u64 userType) {
  return Boundary([&]() -> u32 {
    WorkingApp working;
    if (u32 rc = OpenForUser(Low32(slot), Low32(userType), &working); rc != 0) return rc;
    auto hook = PkcsHooks().VerifyPin;
    if (hook == nullptr) return kRvNoHook;
    return hook(Low32(slot), working.app, working.pinType, pin, pinLen);
  });
}

QE_API u32 PKLib_UpdatePin(u64 slot, u64 userType, const u8 *oldPin, u8 oldLen, const u8 *newPin, u8 newLen) {
  return Locked(Low32(slot), [&]() -> u32 {
    WorkingApp working;
    if (u32 rc = OpenForUser(Low32(slot), Low32(userType), &working); rc != 0) return rc;
    const u32 slotPinType = SlotPinType(working.pinType);
    if (oldLen == 0 && newLen == 0) return XSlotUiChangePin(working.app, slotPinType);
    u32 minimum = 0, maximum = 0;
    const BlkPlatParamTag *record = nullptr;
    if (GetPlatformRecord(&record) == 0) {
      if (slotPinType == kSlotPinUser) {
        minimum = record->userPinMin;
        maximum = record->userPinMax;
      } else if (slotPinType == kSlotPinAdmin) {
        minimum = record->adminPinMin;
        maximum = record->adminPinMax;
      }
    }
    if (newLen < minimum || newLen > maximum) return kRvPinLenRange;
    return XSlotChangePin(working.app, slotPinType, oldPin, oldLen, newPin, newLen);
  });
}

// The unblock and the first-change dialog address the working application (the one VerifyPin opened), so
// on a token with several applications they reach the PIN the front end logged in with.
QE_API u32 PKLib_UnblockPin(u64 slot, const u8 *soPin, u8 soLen, const u8 *newPin, u8 newLen) {
  return Locked(Low32(slot), [&]() -> u32 {
    WorkingApp working;
    if (u32 rc = OpenForUser(Low32(slot), kCkuUser, &working); rc != 0) return rc;
    return XSlotUnblockPin(working.app, soPin, soLen, newPin, newLen);
  });
}

QE_API u32 PKLib_ModifyInitedPin(u64 slot) {
  return Boundary([&]() -> u32 {
    BlkTokenInfoTag info;
    if (u32 rc = ReadTokenInfo(Low32(slot), &info); rc != 0) return rc;
    if ((info.flags & kTokenFlagPinToChange) == 0) return 0;
    WorkingApp working;
    if (u32 rc = OpenForUser(Low32(slot), kCkuUser, &working); rc != 0) return rc;
    return XSlotUiChangePin(working.app, kSlotPinUser);
  });
}

// Logging out a front end must leave no cached PIN behind: clears the cached user PIN of the working
// application of every connected token, going on past a token whose application cannot be reached. The
// answer is 0 in every case, as front ends expect of a logout.
QE_API u32 PKLib_ClearPinCache() {
  (void)Boundary([]() -> u32 {
    u32 ids[32] = {}, n = 32;
    if (XSlotList(1, ids, &n) != 0) return 0;
    for (u32 i = 0; i < n && i < 32; ++i) {
      WorkingApp working;
      if (OpenForUser(ids[i], kCkuUser, &working) == 0) XSlotCachePinClr(working.app);
    }
    return 0;
  });
  return 0;
}

QE_API u32 PKLib_CloseAllAppHandle(u64 slot) {
  return Boundary([&]() -> u32 {
    for (u32 app : TakeSlotApps(Low32(slot)))
      if (app != 0) XSlotAppClose(app);
    return 0;
  });
}

QE_API u32 PKLib_DeleteAllAppHandle(u64 slot) {
  return Boundary([&]() -> u32 {
    TakeSlotApps(Low32(slot));
    return 0;
  });
}
