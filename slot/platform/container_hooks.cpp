// Slot hooks 5 and 8: clean-ups around container creation and certificate writes. Both delete data on the
// token by design: hook 5 removes containers without a certificate (also a key pair still waiting for its
// certificate) when the token is at its container limit, hook 8 removes other containers' key pairs whose
// certificate names the same issuer and subject as the one just written. They run inside the calling
// operation's transaction and use the slot's token function list directly.
#include <vector>

#include "common/asn1/qe_cert.h"
#include "common/runtime/qe_memory.h"
#include "slot/lib/slot_record.h"
#include "slot/platform/cust_fun_slot.h"
#include "token/shared/slot_result.h"
#include "token/common/token_records.h"
#include "token/funclist/container_info.h"

namespace {

constexpr u32 kContainerRoom = 128;
constexpr u32 kNoLimit = 0xFFFFFFFF;

// The slot's record within the transaction the consulting operation holds.
struct Transaction {
  explicit Transaction(u32 slot) { rc = SlotTransactionBegin(slot, &record); }
  ~Transaction() { SlotTransactionEnd(record); }
  BlkSlotRecordTag *record = nullptr;
  u32 rc;
};

u32 Slot(u32 handle) { return handle & 0xFF; }
u32 AppIndex(u32 handle) { return (handle >> 8) & 0xFF; }
u32 CntIndex(u32 handle) { return handle >> 16; }

u32 ListContainers(const BlkTokenFunListTag &f, u32 slot, u32 app, std::vector<u32> &out) {
  if (f.CntList == nullptr) return SLOT_ERR_NOT_SUPPORTED;
  out.assign(kContainerRoom, 0);
  u32 count = kContainerRoom;
  if (u32 rc = f.CntList(slot, app, out.data(), &count); rc != 0) return rc;
  out.resize(count < kContainerRoom ? count : kContainerRoom);
  return 0;
}

u32 Info(const BlkTokenFunListTag &f, u32 slot, u32 app, u32 cnt, BlkCntInfoTag *info) {
  *info = {};
  return f.CntGetInfo != nullptr ? f.CntGetInfo(slot, app, cnt, info) : SLOT_ERR_NOT_SUPPORTED;
}

u32 Delete(const BlkTokenFunListTag &f, u32 slot, u32 app, u32 cnt, u32 selector) {
  return f.CntDelete != nullptr ? f.CntDelete(slot, app, cnt, selector) : SLOT_ERR_NOT_SUPPORTED;
}

// Whether the stored certificate of (cnt, keySpec) names the same issuer and subject; any failure (none
// stored, unparsable) counts as a difference.
bool SameNames(const BlkTokenFunListTag &f, u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkCertInfoTag &written) {
  if (f.CntReadCert == nullptr) return false;
  u32 len = 0;
  if (f.CntReadCert(slot, app, cnt, keySpec, nullptr, &len) != 0 || len == 0) return false;
  std::vector<u8> der(len);
  if (f.CntReadCert(slot, app, cnt, keySpec, der.data(), &len) != 0) return false;
  BlkCertInfoTag stored{};
  stored.level = 2;
  if (QeCertParse(der.data(), len, nullptr, 0, &stored) != 0) return false;
  return QeMemCmp(stored.issuer, stored.issuerLength, written.issuer, written.issuerLength) == 0 &&
         QeMemCmp(stored.subject, stored.subjectLength, written.subject, written.subjectLength) == 0;
}

}  // namespace

QE_API u32 PlatformDelCntIfFull(u32 app, const char *) {
  Transaction t(Slot(app));
  if (t.rc != 0) return t.rc;
  const BlkTokenFunListTag &f = t.record->funList;
  const u32 slot = Slot(app), appIndex = AppIndex(app);
  BlkTokenInfoTag info;
  if (u32 rc = qe::slot::ReadTokenInfo(slot, &info); rc != 0) return rc;
  const u32 limit = info.containerCount;  // the token's container limit
  if (limit == kNoLimit) return 0;
  std::vector<u32> containers;
  if (u32 rc = ListContainers(f, slot, appIndex, containers); rc != 0) return rc;
  if (containers.empty() || containers.size() < limit) return 0;
  for (u32 cnt : containers) {
    BlkCntInfoTag c;
    if (u32 rc = Info(f, slot, appIndex, cnt, &c); rc != 0) return rc;
    if ((c.sign.flags & CNT_ATTR_CERTIFICATE) != 0 || (c.exchange.flags & CNT_ATTR_CERTIFICATE) != 0) continue;
    if (u32 rc = Delete(f, slot, appIndex, cnt, CNT_DELETE_WHOLE); rc != 0) return rc;
  }
  return 0;
}

QE_API u32 PlatformDelCertSameDn(u32 cntHandle, u32, const u8 *cert, u32 len) {
  Transaction t(Slot(cntHandle));
  if (t.rc != 0) return t.rc;
  const BlkTokenFunListTag &f = t.record->funList;
  const u32 slot = Slot(cntHandle), appIndex = AppIndex(cntHandle), written = CntIndex(cntHandle);
  std::vector<u32> containers;
  if (u32 rc = ListContainers(f, slot, appIndex, containers); rc != 0) return rc;
  if (containers.empty()) return 0;
  BlkCertInfoTag parsed{};
  parsed.level = 2;
  const bool parsable = cert != nullptr && QeCertParse(cert, len, nullptr, 0, &parsed) == 0;
  for (u32 cnt : containers) {
    if (cnt == written) continue;
    for (u32 keySpec : {2u, 1u}) {
      if (!parsable || !SameNames(f, slot, appIndex, cnt, keySpec, parsed)) continue;
      const u32 selector = keySpec == 2 ? CNT_DELETE_SIGN_PAIR : CNT_DELETE_EXCHANGE_PAIR;
      if (u32 rc = Delete(f, slot, appIndex, cnt, selector); rc != 0) return rc;
    }
    BlkCntInfoTag c;
    if (u32 rc = Info(f, slot, appIndex, cnt, &c); rc != 0) return rc;
    if (c.sign.flags == 0 && c.exchange.flags == 0)
      if (u32 rc = Delete(f, slot, appIndex, cnt, CNT_DELETE_WHOLE); rc != 0) return rc;
  }
  return 0;
}
