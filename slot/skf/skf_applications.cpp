// Applications: create, list, delete, open and close, mirrored by SKF application handles.
#include <cstring>

#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_pin_text.h"
#include "slot/skf/skf_rights.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// Creates, opens, deletes and closes applications in two steps: the slot layer acts first, then
// the table of SKF handles is brought into line. Create and open both end in NewApplication, which
// stores the device, slot, name and slot application number in a node and hands out its handle.
// Deletion later passes the slot and name to drop handles, while closing uses the number kept in
// the node. The bodies run inside SkfRun, so the slot lock taken by Resolve lasts until both steps
// are done.
constexpr size_t kAppNameMax = 32;


// Names longer than the record holds would make a handle that a later deletion cannot find.
bool NameTooLong(const char *name) { return name != nullptr && strnlen(name, kAppNameMax + 1) > kAppNameMax; }

u32 NewApplication(const BlkSkfDevNodeTag &dev, const char *name, u32 slotApp, HAPPLICATION *out) {
  BlkSkfAppNodeTag node;
  node.device = dev.handle;
  node.slot = dev.slot;
  // At most 32 bytes are copied, the same limit that NameTooLong enforces; a null name leaves the
  // field as the node was constructed.
  if (name != nullptr) std::strncpy(node.name, name, kAppNameMax);
  node.slotApp = slotApp;
  u64 handle = 0;
  // The caller's handle is written only after the node is registered; on failure it keeps its old
  // value.
  if (u32 rc = SkfNewAppHandle(node, &handle); rc != 0) return rc;
  *out = SkfHandleOut(handle);
  return 0;
}

}  // namespace

QE_API ULONG QeSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                     LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                     HAPPLICATION *phApplication) {
  return SkfRun("QeSKF_CreateApplication", [&](SkfCall &call) -> u32 {
    // PINs, rights and name are checked before Resolve, so a refused request takes no lock and
    // never reaches the token.
    if (u32 refused = SkfPinCheck(ADMIN_TYPE, szAdminPin); refused != 0) return refused;
    if (u32 refused = SkfPinCheck(USER_TYPE, szUserPin); refused != 0) return refused;
    if (phApplication == nullptr || !SkfRightsAccepted(dwCreateFileRights)) return SAR_INVALIDPARAMERR;
    if (NameTooLong(szAppName)) return SAR_NAMELENERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    // A creation hook replaces the slot call entirely and must fill slotApp just as that call
    // does, because the value goes into the new node.
    PFN_SkfAppCreate create = SkfHooks().AppCreate != nullptr ? SkfHooks().AppCreate : XSlotAppCreate;
    u32 slotApp = 0;
    if (u32 rc = create(dev->slot, szAppName, PinBytes(szAdminPin), PinLength(szAdminPin), dwAdminPinRetryCount,
                        PinBytes(szUserPin), PinLength(szUserPin), dwUserPinRetryCount, dwCreateFileRights, &slotApp);
        rc != 0) {
      return rc;
    }
    return NewApplication(*dev, szAppName, slotApp, phApplication);
  });
}

QE_API ULONG QeSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
  return SkfRun("QeSKF_EnumApplication", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    return XSlotAppEnum(dev->slot, szAppName, pulSize);
  });
}

QE_API ULONG QeSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
  return SkfRun("QeSKF_OpenApplication", [&](SkfCall &call) -> u32 {
    if (phApplication == nullptr) return SAR_INVALIDPARAMERR;
    if (NameTooLong(szAppName)) return SAR_NAMELENERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    u32 slotApp = 0;
    if (u32 rc = XSlotAppOpen(dev->slot, szAppName, &slotApp); rc != 0) return rc;
    return NewApplication(*dev, szAppName, slotApp, phApplication);
  });
}

// Every open handle of the deleted application is closed, with its containers and keys.
QE_API ULONG QeSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return SkfRun("QeSKF_DeleteApplication", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = call.Resolve(hDev, &dev); rc != 0) return rc;
    // The token deletes first: if it refuses, the open handles are left alone.
    if (u32 rc = XSlotAppDelete(dev->slot, szAppName); rc != 0) return rc;
    return SkfDeleteApp(dev->slot, szAppName);
  });
}

QE_API ULONG QeSKF_CloseApplication(HAPPLICATION hApplication) {
  return SkfRun("QeSKF_CloseApplication", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    const u32 rc = call.Resolve(hApplication, &app);
    // With the device gone only the handle is dropped, without a slot call, and the caller still
    // gets SAR_DEVICE_REMOVED rather than success.
    if (rc == SAR_DEVICE_REMOVED) {
      SkfCloseAppHandle(SkfHandleValue(hApplication));
      return rc;
    }
    if (rc != 0) return rc;
    // A failed slot close keeps the handle registered, so the caller can try again.
    if (u32 closed = XSlotAppClose(app->slotApp); closed != 0) return closed;
    return SkfCloseAppHandle(app->handle);
  });
}
