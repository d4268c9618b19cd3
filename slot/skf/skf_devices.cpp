// Devices: names, enumeration, connect and disconnect, presence, label, DEVINFO, the exclusive lock across
// calls, APDU pass-through and the device authentication key.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_device_names.h"
#include "slot/skf/skf_global.h"
#include "slot/xslot/xslot.h"
#include "token/common/token_records.h"

using namespace qe::skf;

namespace {

constexpr u32 kSlotMax = 32;
constexpr u32 kLabelMax = 32;
constexpr u32 kDevAuthPin = 4;

struct SlotIds {
  u32 ids[kSlotMax] = {};
  u32 count = kSlotMax;
  u32 List(u32 mode) {
    count = kSlotMax;
    const u32 rc = XSlotList(mode, ids, &count);
    count = std::min(count, kSlotMax);
    return rc;
  }
  bool Has(u32 slot) const { return std::find(ids, ids + count, slot) != ids + count; }
};

// Copies a text of the token information into its DEVINFO field; one longer than the field is left out.
void CopyText(char *field, size_t room, const char *text, u32 len) {
  if (len <= room) std::memcpy(field, text, len);
}

// A version word's low 16 bits with the bytes exchanged: the high byte is the major version.
VERSION Version(u32 word) { return VERSION{static_cast<BYTE>(word >> 8), static_cast<BYTE>(word)}; }

void FillDevInfo(const BlkTokenInfoTag &info, DEVINFO *out) {
  std::memset(out, 0, sizeof *out);
  out->Version = VERSION{2, 0};
  CopyText(out->Manufacturer, sizeof out->Manufacturer, info.manufacturer, info.manufacturerLen);
  CopyText(out->Issuer, sizeof out->Issuer, info.caName, info.caNameLen);
  CopyText(out->Label, sizeof out->Label, info.label, info.labelLen);
  CopyText(out->SerialNumber, sizeof out->SerialNumber, info.serial, info.serialLen);
  out->HWVersion = Version(info.cosVersion);
  out->FirmwareVersion = Version(info.cosVersionAgain);
  out->AlgSymCap = SlotSymmAlgCap2SkfAlgCap(info.constant540);     // symmetric capability bits
  out->AlgAsymCap = SlotAsymAlgCap2SkfAlgCap(info.constant544);    // asymmetric capability bits
  out->AlgHashCap = SlotHashAlgCap2SkfAlgCap(info.constant548);    // hash capability bits
  out->DevAuthAlgId = SlotSymmAlgCap2SkfAlgCap(info.algorithms);  // device-authentication algorithm word
  out->TotalSpace = info.b3Word2;
  out->FreeSpace = info.freeTotal;
  out->MaxECCBufferSize = info.constant556;
  out->MaxBufferSize = info.constant560;
}

// LockDev levels this thread holds per slot: UnlockDev releases only a level the same thread took.
std::map<u32, u32> &HeldLocks() {
  thread_local std::map<u32, u32> held;
  return held;
}

}  // namespace

QE_API ULONG QeSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
  return SkfRun("QeSKF_EnumDev", [&](SkfCall &) -> u32 {
    if (u32 rc = SkfGlobalInit(); rc != 0) return rc;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    SlotIds slots;
    if (u32 rc = slots.List((bPresent & 0xFF) != 0 ? 1 : 0); rc != 0) return rc;
    const u32 needed = slots.count == 0 ? 0 : kSkfDevNameRoom * slots.count + 1;
    if (szNameList == nullptr || slots.count == 0) {
      // An empty list is still a terminated list for a caller that parses its buffer.
      if (szNameList != nullptr && *pulSize >= 1) szNameList[0] = '\0';
      *pulSize = needed;
      return 0;
    }
    if (*pulSize < needed) {
      *pulSize = needed;
      return SAR_BUFFER_TOO_SMALL;
    }
    std::memset(szNameList, 0, needed);
    for (u32 i = 0; i < slots.count; ++i) {
      const std::string name = SkfDevName(slots.ids[i]);
      std::memcpy(szNameList + kSkfDevNameRoom * i, name.c_str(), kSkfDevNameLen);
    }
    *pulSize = needed;
    return 0;
  });
}

QE_API ULONG QeSKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
  return SkfRun("QeSKF_ConnectDev", [&](SkfCall &) -> u32 {
    if (u32 rc = SkfGlobalInit(); rc != 0) return rc;
    if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
    u32 slot = 0;
    if (!SkfParseDevName(szName, true, &slot) || slot < 1 || slot > kSlotMax) return SAR_INVALIDPARAMERR;
    BlkSkfDevNodeTag node;
    node.slot = slot;
    // A client may connect by a name it learned in another process: a slot this process has not detected
    // yet gets the enumeration's detection before the connect gives up on it.
    if (SkfGetDevSlotMagic(slot, &node.magic) != 0) {
      if (u32 rc = SlotIds{}.List(1); rc != 0) return rc;
      if (u32 rc = SkfGetDevSlotMagic(slot, &node.magic); rc != 0) return rc;
    }
    u64 handle = 0;
    if (u32 rc = SkfNewDevHandle(node, &handle); rc != 0) return rc;
    *phDev = SkfHandleOut(handle);
    return 0;
  });
}

QE_API ULONG QeSKF_DisConnectDev(DEVHANDLE hDev) {
  return SkfRun("QeSKF_DisConnectDev", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev, false); rc != 0) return rc;
    return SkfCloseDevHandle(dev->handle);
  });
}

QE_API ULONG QeSKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
  return SkfRun("QeSKF_GetDevState", [&](SkfCall &) -> u32 {
    if (u32 rc = SkfGlobalInit(); rc != 0) return rc;
    u32 slot = 0;
    if (pulDevState == nullptr || !SkfParseDevName(szDevName, false, &slot)) return SAR_INVALIDPARAMERR;
    SlotIds slots;
    if (u32 rc = slots.List(1); rc != 0) return rc;
    *pulDevState = slots.Has(slot) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return 0;
  });
}

QE_API ULONG QeSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return SkfRun("QeSKF_SetLabel", [&](SkfCall &call) -> u32 {
    if (szLabel == nullptr || strnlen(szLabel, kLabelMax + 1) > kLabelMax) return SAR_NAMELENERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    return XSlotChangeLabel(dev->slot, szLabel);
  });
}

QE_API ULONG QeSKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
  return SkfRun("QeSKF_GetDevInfo", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    BlkTokenInfoTag info{};
    if (u32 rc = XSlotGetTokenInfo(dev->slot, &info); rc != 0) return rc;
    FillDevInfo(info, pDevInfo);
    return 0;
  });
}

QE_API ULONG QeSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return SkfRun("QeSKF_LockDev", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = SkfGetDevInfoEx(SkfHandleValue(hDev), true, ulTimeOut, &dev, call.lockWord()); rc != 0) return rc;
    ++HeldLocks()[dev->slot];
    call.KeepLock();
    return 0;
  });
}

// Releases one level that LockDev took on this thread (the slot lock belongs to the thread that took it).
QE_API ULONG QeSKF_UnlockDev(DEVHANDLE hDev) {
  return SkfRun("QeSKF_UnlockDev", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    auto held = HeldLocks().find(dev->slot);
    if (held == HeldLocks().end() || held->second == 0) return SAR_FAIL;
    if (u32 rc = XSlotUnlock(dev->slot); rc != 0) return rc;
    if (--held->second == 0) HeldLocks().erase(held);
    return 0;
  });
}

QE_API ULONG QeSKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen) {
  return SkfRun("QeSKF_Transmit", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    return XSlotSendApdu(dev->slot, pbCommand, ulCommandLen, pbData, pulDataLen);
  });
}

QE_API ULONG QeSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
  return SkfRun("QeSKF_ChangeDevAuthKey", [&](SkfCall &call) -> u32 {
    if (pbKeyValue == nullptr) return SAR_INVALIDPARAMERR;
    if (ulKeyLen != 36 && (ulKeyLen < 6 || ulKeyLen > 16)) return SAR_PIN_LEN_RANGE;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    // Keys shorter than 16 bytes are padded with zeros to 16.
    std::vector<u8> key(std::max<u32>(16, ulKeyLen), 0);
    std::memcpy(key.data(), pbKeyValue, ulKeyLen);
    const u32 rc = XSlotChangePin(dev->slot, kDevAuthPin, nullptr, 0, key.data(), static_cast<u32>(key.size()));
    QeMemSafeClear(key.data(), static_cast<u32>(key.size()));
    return rc;
  });
}

QE_API ULONG QeSKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
  return SkfRun("QeSKF_DevAuth", [&](SkfCall &call) -> u32 {
    if (pbAuthData == nullptr || ulLen == 0) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    return XSlotVerifyPin(dev->slot, kDevAuthPin, pbAuthData, ulLen);
  });
}
