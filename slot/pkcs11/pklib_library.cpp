// Library life cycle, slots, token information and token settings of the back end.
#include <algorithm>
#include <cstring>

#include <vector>

#include "common/crypto/wipe.h"
#include "common/runtime/qe_list.h"
#include "slot/lib/slot_info.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

// Registration, unregistration and PKLib_Finalize share this index, so finalising also removes a
// routine the front end left registered.
constexpr u32 kEventRoutineIndex = 2;
constexpr u32 kMaxSlots = 32;
constexpr u64 kSlotFlagsNoToken = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

u32 CloseCachedApps() {
  // The handles are taken out under the mutex and closed after it, so no slot call runs while it is held.
  PklibState &state = State();
  std::vector<u32> handles;
  {
    std::lock_guard lock(state.mutex);
    if (state.appCache == nullptr) return 0;
    void *item = nullptr;
    while (QeListGetNext(state.appCache, item, &item) == 0 && item != nullptr)
      handles.push_back(static_cast<BlkPklibAppNodeTag *>(item)->hApp);
    if (u32 rc = QeListRelease(state.appCache); rc != 0) return rc;
    state.appCache = nullptr;
  }
  for (u32 app : handles)
    if (app != 0) XSlotAppClose(app);
  return 0;
}

}  // namespace

// Prepares the file registry, then the slot library, and sets the flag only when both succeed, so
// a failed call can be repeated. A call while already initialised returns 0 without either step.
// This function does not hold the state mutex during the two steps.
QE_API u32 PKLib_Initialize() {
  return Boundary([]() -> u32 {
    PklibState &state = State();
    {
      std::lock_guard lock(state.mutex);
      if (state.initialised == 1) return 0;
    }
    if (u32 rc = EnsureFileRegistry(); rc != 0) return rc;
    // The application cache is created with its first entry (AssertAppOpen).
    if (u32 rc = XSlotLibInit(); rc != 0) return rc;
    std::lock_guard lock(state.mutex);
    state.initialised = 1;
    return 0;
  });
}

// Tears down in order of dependency: the event routine goes first, then the cached application
// handles are closed while the slot library is still up, then the registry is released and the
// library finalised. The flag is cleared last. An error code from one step does not stop the next
// or reach the caller. Without a prior initialisation nothing is done and the result is 0.
QE_API u32 PKLib_Finalize() {
  return Boundary([]() -> u32 {
    PklibState &state = State();
    {
      std::lock_guard lock(state.mutex);
      if (state.initialised != 1) return 0;
    }
    XSlotRegDevEventCallback(kEventRoutineIndex, 0, nullptr);
    CloseCachedApps();
    {
      std::lock_guard lock(state.mutex);
      if (state.fileRegistry != nullptr) QeListRelease(state.fileRegistry);
      state.fileRegistry = nullptr;
    }
    XSlotLibFinal();
    std::lock_guard lock(state.mutex);
    state.initialised = 0;
    return 0;
  });
}

QE_API u32 PKLib_GetInfo(BlkPklibInfoTag *info) {
  if (info == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    const BlkPlatParamTag *record = nullptr;
    if (u32 rc = GetPlatformRecord(&record); rc != 0) return rc;
    info->version[0] = 1;
    info->version[1] = 2;
    // strnlen bounds the read to the record's array, so a text that fills it without a terminating
    // zero is still handled.
    PadField(info->manufacturer, sizeof info->manufacturer, record->vendorShortName,
             strnlen(record->vendorShortName, sizeof record->vendorShortName));
    PadField(info->description, sizeof info->description, record->p11LibraryDescription,
             strnlen(record->p11LibraryDescription, sizeof record->p11LibraryDescription));
    return 0;
  });
}

QE_API u32 PKLib_ListSlot(u64, u64 *slots, u64 *count) {
  // A caller without a count asked for nothing: nothing is written.
  if (count == nullptr) return 0;
  return Boundary([&]() -> u32 {
    u32 ids[kMaxSlots] = {}, n = kMaxSlots;
    if (u32 rc = XSlotList(1, ids, &n); rc != 0) return rc;
    // The number is capped before it limits the loop below, so the copy stays within ids.
    n = std::min(n, kMaxSlots);
    if (slots == nullptr) {
      *count = n;
      return 0;
    }
    // On entry *count is the array's room. With 3 slots found and room for 2, *count becomes 3 and
    // no slot id is written, so the caller can allocate and ask again.
    if (*count < n) {
      *count = n;
      return kRvBufferTooSmall;
    }
    for (u32 i = 0; i < n; ++i) slots[i] = ids[i];
    *count = n;
    return 0;
  });
}

QE_API u32 PKLib_GetSlotInfo(u64 slot, BlkPklibSlotInfoTag *info) {
  if (info == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    const BlkPlatParamTag *record = nullptr;
    if (u32 rc = GetPlatformRecord(&record); rc != 0) return rc;
    PadField(info->description, sizeof info->description, record->p11SlotDescription,
             strnlen(record->p11SlotDescription, sizeof record->p11SlotDescription));
    PadField(info->manufacturer, sizeof info->manufacturer, record->vendorShortName,
             strnlen(record->vendorShortName, sizeof record->vendorShortName));
    BlkSlotInfoTag slotInfo{};
    // A slot that cannot be read is reported as having no token, not as an error, so the front end
    // still gets the descriptions.
    const bool present = XSlotGetInfo(Low32(slot), &slotInfo) == 0 && (slotInfo.flags & 0x1) != 0;
    info->flags = kSlotFlagsNoToken | (present ? CKF_TOKEN_PRESENT : 0);
    std::memset(info->hardwareVersion, 0, sizeof info->hardwareVersion);
    std::memset(info->firmwareVersion, 0, sizeof info->firmwareVersion);
    return 0;
  });
}

QE_API u32 PKLib_GetTokenInfo(u64 slot, BlkPklibTokenInfoTag *info) {
  if (info == nullptr) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    BlkTokenInfoTag token;
    if (u32 rc = ReadTokenInfo(Low32(slot), &token); rc != 0) return rc;
    const BlkPlatParamTag *record = nullptr;
    if (u32 rc = GetPlatformRecord(&record); rc != 0) return rc;
    // Reads a 32-bit value at a byte offset of the token record; memcpy avoids alignment and
    // aliasing trouble. The offsets used below depend on the record's layout, so a change there
    // must be followed here.
    const auto word = [&](size_t offset) {
      u32 v;
      std::memcpy(&v, reinterpret_cast<const u8 *>(&token) + offset, sizeof v);
      return v;
    };
    BlkPklibTokenInfoTag out{};
    out.flags = token.flags;
    PadField(out.label, sizeof out.label, token.label, std::min<u32>(token.labelLen, sizeof token.label));
    PadField(out.manufacturer, sizeof out.manufacturer, record->vendorShortName,
             strnlen(record->vendorShortName, sizeof record->vendorShortName));
    // A serial longer than the field is not cut: the field stays zero-filled.
    PadField(out.serial, sizeof out.serial, token.serial, std::min<u32>(token.serialLen, sizeof token.serial));
    out.maxPinLen = static_cast<u8>(word(88));
    out.minPinLen = static_cast<u8>(word(84));
    out.value1 = word(100);
    out.value2 = word(104);
    // Both versions are the fixed pair 1, 0, where the 0 comes from the zero-filled record; they
    // are not read from the token.
    out.hardwareVersion[0] = 1;
    out.firmwareVersion[0] = 1;
    out.value3 = word(108);
    out.value4 = word(116);
    out.value5 = word(112);
    out.value6 = word(120);
    *info = out;
    return 0;
  });
}

// Opens nothing: the result of asking for the slot information is the answer, so
// PKLib_DisconnectSlot has nothing to undo.
QE_API u32 PKLib_ConnectSlot(u64 slot) {
  return Locked(Low32(slot), [&]() -> u32 {
    BlkSlotInfoTag info{};
    return XSlotGetInfo(Low32(slot), &info);
  });
}

QE_API u32 PKLib_DisconnectSlot(u64) { return 0; }

QE_API u32 PKLib_RegEventCallback(PFN_SlotEventRoutine routine) {
  return XSlotRegDevEventCallback(kEventRoutineIndex, 1, routine);
}

QE_API u32 PKLib_UnregEventCallback() { return XSlotRegDevEventCallback(kEventRoutineIndex, 0, nullptr); }

// Only the low 32 bits are tested, so 0x100000000 is refused just like 0.
QE_API u32 PKLib_LockSlot(u64 slot) { return Low32(slot) == 0 ? kRvArgumentsBad : XSlotLock(Low32(slot)); }

QE_API u32 PKLib_UnlockSlot(u64 slot) { return Low32(slot) == 0 ? kRvArgumentsBad : XSlotUnlock(Low32(slot)); }

// Hands out no mechanisms; the body run by Locked just answers 0.
QE_API u32 PKLib_GetMechanismList(u64 slot) {
  return Locked(Low32(slot), [] { return 0u; });
}

QE_API u32 PKLib_InitToken(u64 slot, const void *initData) {
  return Locked(Low32(slot), [&]() -> u32 {
    auto hook = PkcsHooks().InitTokenBefore;
    if (hook == nullptr) return kRvNoHook;
    BlkTokenInitTag init{};
    u32 rc = hook(Low32(slot), initData, &init);
    // The token is touched only after the hook has filled the record. Keeping rc instead of
    // returning early lets the wipe run after a failure code as well.
    if (rc == 0) rc = XSlotInitToken(Low32(slot), &init);
    qecrypto::WipeObject(init);  // it carried the new user PIN
    return rc;
  });
}

QE_API u32 PKLib_SetTokenInfo(u64 slot, u64 which, const char *label, u64 limit) {
  if (which != 1) return kRvArgumentsBad;
  if (label == nullptr) return kRvArgumentsBad;
  // The limit counts bytes without the terminating zero and is inclusive: a 32-byte label passes a
  // limit of 32, while 33 bytes return kRvDataLenRange before Locked is entered.
  if (std::strlen(label) > limit) return kRvDataLenRange;
  return Locked(Low32(slot), [&] { return XSlotChangeLabel(Low32(slot), label); });
}

// Nothing at this layer can wipe a token; a front end must not be told that it did.
QE_API u32 PKLib_BlankToken(u64) { return kRvFunctionNotSupported; }
