// Containers of an application, mirrored by SKF container handles, and their certificates.
#include <vector>

#include "common/runtime/lib_init.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_hooks.h"
#include "slot/xslot/xslot.h"
#include "token/common/token_records.h"
#include "token/funclist/container_info.h"

using namespace qe::skf;

namespace {

constexpr u32 kCachePinDeleteContainer = 5;
constexpr u32 kCachePinCreateContainer = 6;
constexpr u32 kTokenTypeFat = 1;
constexpr u32 kKeyUsageExchange = 1;
constexpr u32 kKeyUsageSign = 2;

u32 KeyUsage(BOOL signFlag) { return (signFlag & 0xFF) != 0 ? kKeyUsageSign : kKeyUsageExchange; }

u32 NewContainer(const BlkSkfAppNodeTag &app, u32 slotCnt, HCONTAINER *out) {
  u64 handle = 0;
  if (u32 rc = SkfNewCntHandle({0, app.device, app.handle, app.slot, app.slotApp, slotCnt}, &handle); rc != 0) {
    return rc;
  }
  *out = SkfHandleOut(handle);
  return 0;
}

// 1 RSA, 2 ECC for a key whose public or private part is present, else 0.
u32 KeyType(const BlkCntAttrTag &key) {
  if ((key.flags & 0x3u) == 0) return 0;
  return key.algorithm == 0 ? 1 : 2;
}

// The key's current certificate into cert (left empty on a failure, which is returned).
u32 ReadCertificate(u32 slotCnt, u32 keyUsage, std::vector<u8> *cert) {
  cert->clear();
  u32 len = 0;
  if (u32 rc = XSlotCntReadCert(slotCnt, keyUsage, nullptr, &len); rc != 0 || len == 0) return rc;
  cert->resize(len);
  if (u32 rc = XSlotCntReadCert(slotCnt, keyUsage, cert->data(), &len); rc != 0) {
    cert->clear();
    return rc;
  }
  cert->resize(len);
  return 0;
}

// The key's current certificate, empty when it has none or it cannot be read.
std::vector<u8> ReadCertificate(u32 slotCnt, u32 keyUsage) {
  std::vector<u8> cert;
  ReadCertificate(slotCnt, keyUsage, &cert);
  return cert;
}

}  // namespace

QE_API ULONG QeSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return SkfRun("QeSKF_CreateContainer", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (szContainerName == nullptr || phContainer == nullptr) return SAR_INVALIDPARAMERR;
    if (u32 rc = SkfCachePinVerify(app->slot, app->slotApp, kCachePinCreateContainer); rc != 0) return rc;
    u32 slotCnt = 0;
    if (u32 rc = XSlotCntCreate(app->slotApp, szContainerName, &slotCnt); rc != 0) return rc;
    return NewContainer(*app, slotCnt, phContainer);
  });
}

QE_API ULONG QeSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return SkfRun("QeSKF_OpenContainer", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (szContainerName == nullptr || phContainer == nullptr) return SAR_INVALIDPARAMERR;
    u32 slotCnt = 0;
    if (u32 rc = XSlotCntFind(app->slotApp, szContainerName, &slotCnt); rc != 0) return rc;
    return NewContainer(*app, slotCnt, phContainer);
  });
}

// Every open handle of the deleted container is closed, so none can reach a later container that the token
// files under the same index.
QE_API ULONG QeSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return SkfRun("QeSKF_DeleteContainer", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (szContainerName == nullptr) return SAR_INVALIDPARAMERR;
    u32 slotCnt = 0;
    if (u32 rc = XSlotCntFind(app->slotApp, szContainerName, &slotCnt); rc != 0) return rc;
    if (u32 rc = SkfCachePinVerify(app->slot, app->slotApp, kCachePinDeleteContainer); rc != 0) return rc;
    if (u32 rc = XSlotCntDelete(slotCnt, CNT_DELETE_WHOLE); rc != 0) return rc;
    return SkfDeleteCnt(slotCnt);
  });
}

QE_API ULONG QeSKF_CloseContainer(HCONTAINER hContainer) {
  return SkfRun("QeSKF_CloseContainer", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt, false); rc != 0) return rc;
    return SkfCloseCntHandle(cnt->handle);
  });
}

QE_API ULONG QeSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
  return SkfRun("QeSKF_EnumContainer", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    return XSlotCntListName(app->slotApp, szContainerName, pulSize);
  });
}

QE_API ULONG QeSKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
  return SkfRun("QeSKF_GetContainerType", [&](SkfCall &call) -> u32 {
    if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(cnt->slotCnt, &info); rc != 0) return rc;
    const u32 sign = KeyType(info.sign);
    *pulContainerType = sign != 0 ? sign : KeyType(info.exchange);
    return 0;
  });
}

// A Fat token takes a key's certificate only after the old one is removed. The old one is read first and
// written back when the new one was not written, so a failed import loses nothing; when it cannot be read (a card
// error) nothing is removed and the failure is answered. A key without a certificate, or whose record claims one
// that is bad card data, has nothing to keep. The write's clean-up of
// same-name certificates in the other containers runs after the certificate is on the token and may still fail
// (a container whose record is bad card data): the call changed the token, so it answers success, with a log line.
QE_API ULONG QeSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
  return SkfRun("QeSKF_ImportCertificate", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    if (pbCert == nullptr || ulCertLen == 0) return SAR_INVALIDPARAMERR;
    BlkTokenInfoTag info{};
    if (u32 rc = XSlotGetTokenInfo(cnt->slot, &info); rc != 0) return rc;
    const u32 usage = KeyUsage(bSignFlag);
    const std::vector<u8> cert(pbCert, pbCert + ulCertLen);
    std::vector<u8> old;
    if (info.tokenType == kTokenTypeFat) {
      if (u32 rc = ReadCertificate(cnt->slotCnt, usage, &old); rc != 0 && !IsBadCardData(rc)) return rc;
      const u32 certOnly = 0x10u | usage;
      if (u32 rc = XSlotCntDelete(cnt->slotCnt, certOnly); rc != 0) return rc;
    }
    const u32 rc = XSlotCntWriteCert(cnt->slotCnt, usage, cert.data(), ulCertLen);
    if (rc == 0) return 0u;
    const std::vector<u8> now = ReadCertificate(cnt->slotCnt, usage);
    if (now == cert) {
      QeLogEx(1, __FILE__, __LINE__, "certificate imported; the clean-up of other containers failed (%08X)", rc);
      return 0u;
    }
    if (!old.empty() && now != old) {
      XSlotCntWriteCert(cnt->slotCnt, usage, old.data(), static_cast<u32>(old.size()));
      if (ReadCertificate(cnt->slotCnt, usage) != old)
        QeLogEx(1, __FILE__, __LINE__, "the previous certificate could not be written back after a failed import");
    }
    return rc;
  });
}

QE_API ULONG QeSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
  return SkfRun("QeSKF_ExportCertificate", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    return XSlotCntReadCert(cnt->slotCnt, KeyUsage(bSignFlag), pbCert, pulCertLen);
  });
}
