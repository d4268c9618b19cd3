// Container operations on keys and certificates: key generation, certificates, the container information
// and the encrypted public keys of several containers.
#include <cstring>
#include <vector>

#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_keys_internal.h"
#include "token/shared/slot_result.h"
#include "token/shared/ui_request.h"
#include "token/common/token_records.h"
#include "token/funclist/container_info.h"

namespace qe::slot {

// Every keySpec other than 2 selects the exchange attributes, so a caller must run KeySpecValid
// first, as SlotCntReadCert and SlotCntSignHash do. The result refers into info and must not
// outlive it.
const BlkCntAttrTag &AttrOf(const BlkCntInfoTag &info, u32 keySpec) {
  return keySpec == 2 ? info.sign : info.exchange;
}

namespace {

// The same values stand in kChangeOrder of slot_events.cpp, where 0x40 reaches a routine before
// 0x80 and 0x80 before 0x100.
constexpr u32 kEventKeyGen = 0x40, kEventCertBefore = 0x80, kEventCertAfter = 0x100;
constexpr u32 kEncryptedKeysRoom = 16384;
constexpr u32 kEncryptedKeysMaxPairs = 13;

// The algorithm and the size are checked as a pair: (1, 2048) and (2, 256) pass, while (2, 2048)
// and (1, 256) fail.
bool GenKeyArgsValid(u32 alg, u32 bits) {
  return (alg == 1 && (bits == 1024 || bits == 2048 || bits == 4096)) || (alg == 2 && bits == 256);
}

// The waiting tip shown while the token generates a key; ended when it goes out of scope.
class WaitingTip {
 public:
  // When the configuration lookup fails, request_ is still null and the destructor has nothing to
  // end.
  u32 Show(u32 slot, u32 app) {
    BlkUiConfigTag cfg{};
    if (u32 rc = SlotUiGetAppConfig(slot, app, 11, &cfg); rc != 0) return rc;
    if (UiMidWaitingTipPre(&cfg, 1, &request_) != 0) return SLOT_ERR_UI;
    UiMidWaitingTipShow(request_, 1);
    return 0;
  }
  ~WaitingTip() {
    if (request_ != nullptr) UiMidWaitingTipEnd(&request_);
  }

 private:
  void *request_ = nullptr;
};

}  // namespace
}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotCntGenKey(u32 cnt, u32 keySpec, u32 alg, u32 bits, u32 flags) {
  if (u32 rc = RemoteGuard(cnt, keySpec, alg, bits, flags); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  const u32 tipWord = cfg->keyGenWaitTip;
  // The argument checks run inside the transaction, so a slot that cannot be opened is reported
  // before a bad argument.
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!GenKeyArgsValid(alg, bits) || !KeySpecValid(keySpec)) return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot;
    // The result is dropped on purpose of the flow: a family without SetEvent yields 0xE0600003
    // here and the key is still generated.
    CallFamily(record.funList.SetEvent, slot, kEventKeyGen);
    // Declared outside the if so that it lives until CntGenKey has returned; inside the if the tip
    // would end before the generation starts.
    WaitingTip tip;
    if ((tipWord & 1) != 0)
      if (u32 rc = tip.Show(slot, AppOf(cnt)); rc != 0) return rc;
    return CallFamily(record.funList.CntGenKey, slot, AppOf(cnt), CntOf(cnt), keySpec, alg, bits, flags);
  });
}

QE_API u32 SlotCntWriteCert(u32 cnt, u32 keySpec, const u8 *cert, u32 len) {
  if (u32 rc = RemoteGuard(cnt, keySpec, cert, len); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || cert == nullptr || len == 0) return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot;
    // Sent ahead of the hook, so this event goes out even when the hook or the token then refuses
    // the certificate.
    CallFamily(record.funList.SetEvent, slot, kEventCertBefore);
    if (PFN_SlotHook before = SlotHooks().CertWriteBefore; before != nullptr) {
      // The hook is stored under a general function type and must really have this signature,
      // since a call through a wrong type is undefined.
      auto hook = reinterpret_cast<u32 (*)(u32, u32, const u8 *, u32)>(reinterpret_cast<void (*)()>(before));
      if (u32 rc = hook(cnt, keySpec, cert, len); rc != 0) return rc;
    }
    if (u32 rc = CallFamily(record.funList.CntWriteCert, slot, AppOf(cnt), CntOf(cnt), keySpec, cert, len); rc != 0)
      return rc;
    // The token holds the certificate from here on: other processes hear of it even when the clean-up of
    // older certificates that follows fails, whose code the caller still receives.
    u32 after = 0;
    if (PFN_SlotCertWriteAfter hook = SlotHooks().CertWriteAfter; hook != nullptr) after = hook(cnt, keySpec, cert, len);
    CallFamily(record.funList.SetEvent, slot, kEventCertAfter);
    CallFamily(record.funList.SetEvent, slot, static_cast<u32>(SLOT_EVENT_INFO_CHANGED));
    return after;
  });
}

QE_API u32 SlotCntReadCert(u32 cnt, u32 keySpec, u8 *cert, u32 *len) {
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || len == nullptr) return SLOT_ERR_INVALID_ARG;
    BlkCntInfoTag info{};
    // The container information supplies the length, so a size query or a short buffer is answered
    // without reading the certificate itself.
    if (u32 rc = CallFamily(record.funList.CntGetInfo, record.slot, AppOf(cnt), CntOf(cnt), static_cast<void *>(&info));
        rc != 0)
      return rc;
    const BlkCntAttrTag &attr = AttrOf(info, keySpec);
    // Both signs are needed: a length without the certificate flag counts as no certificate.
    if (attr.certLen == 0 || (attr.flags & CNT_ATTR_CERTIFICATE) == 0) return SLOT_ERR_NO_CERTIFICATE;
    if (cert == nullptr) {
      *len = attr.certLen;
      return 0u;
    }
    // With certLen 900 and a room of 512, *len becomes 900 and the caller can repeat the call with
    // enough room.
    if (*len < attr.certLen) {
      *len = attr.certLen;
      return SLOT_ERR_BUFFER_TOO_SMALL;
    }
    return CallFamily(record.funList.CntReadCert, record.slot, AppOf(cnt), CntOf(cnt), keySpec, cert, len);
  });
}

QE_API u32 SlotCntGetInfo(u32 cnt, BlkCntInfoTag *info) {
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (info == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.CntGetInfo, record.slot, AppOf(cnt), CntOf(cnt), static_cast<void *>(info));
  });
}

QE_API u32 SlotCntReadEncryptedPubKey(u32 app, const u32 *list, const void *keyInfo, u8 *out, u32 *outLen) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // The null test on list must come before list[0] is read. A count of 12 passes and 13 is
    // refused.
    if (list == nullptr || outLen == nullptr || keyInfo == nullptr || list[0] >= kEncryptedKeysMaxPairs)
      return SLOT_ERR_INVALID_ARG;
    // The family writes into a local buffer of fixed room, so the caller's buffer and *outLen
    // matter only at the hand-out.
    std::vector<u8> buffer(kEncryptedKeysRoom);
    u32 n = kEncryptedKeysRoom;
    if (u32 rc = CallFamily(record.funList.CntReadEncryptedPubKey, record.slot, AppOf(app), list, keyInfo,
                            buffer.data(), &n);
        rc != 0)
      return rc;
    // The family reports n itself; without this check a larger value would make the hand-out read
    // past the buffer.
    if (n > kEncryptedKeysRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnData(buffer.data(), n, out, outLen);
  });
}
