// DrvInit and DrvFinal: one start per process, and a stop that tears everything of this process down even
// when a step fails.
#include <cstring>

#include "common/runtime/lib_init.h"
#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/shared_memory.h"
#include "token/driver/drv_state.h"
#include "token/usb/usb_device_manager.h"

using namespace qe::drv;

namespace {
// The runtime reference taken by a DrvInit that DrvFinal has not given back yet (a failed start leaves it
// for DrvFinal, and a repeated failed start does not take a second one).
bool gs_runtimeHeld = false;
}  // namespace

QE_API u32 DrvInit(const BlkDriverConfigTag *cfg) {
  BlkDrvGlobalTag &g = Global();
  if (Initialised()) return 0;
  if (cfg == nullptr) return DRV_ERR_PARAM;
  if (!gs_runtimeHeld) {
    if (u32 rc = QeCommonLibInit(); rc != 0) return rc;
    gs_runtimeHeld = true;
  }
  g.config.configId = cfg->configId;
  std::memcpy(g.config.reserved, cfg->reserved, sizeof cfg->reserved);
  g.config.transportFlags = cfg->transportFlags;
  if (g.table == nullptr) {
    char name[64];
    TableName(cfg->configId, name);
    if (u32 rc = QeShareMemOpen(name, kTableSize, &g.table); rc != 0) {
      g.table = nullptr;
      // Without a table DrvFinal cannot run, so the runtime reference goes back here.
      QeCommonLibRelease();
      gs_runtimeHeld = false;
      return rc;
    }
  }
  for (u32 i = 0; i < 3; ++i) {
    g.config.include[i] = cfg->include[i];
    g.config.exclude[i] = cfg->exclude[i];
    if (g.config.include[i].count > 32) g.config.include[i].count = 32;
    if (g.config.exclude[i].count > 32) g.config.exclude[i].count = 32;
  }
  QeUsb::SetDriverConfig(g.config);
  for (const KindBit &k : kKinds) {
    if ((g.config.transportFlags & k.flag) == 0) continue;
    BlkDrvProtocolFuncTag t;
    if (u32 rc = GetProtocolFunc(k.kind, &t); rc != 0) return rc;
    if (u32 rc = t.Init(); rc != 0) return rc;
  }
  g.flags |= 1u;
  return 0;
}

namespace {

void ReleaseSlot(u32 slot) {
  BlkDrvSlotTag &s = Global().slots[slot - 1];
  if (s.mutex != nullptr) QeMutexDestroy(s.mutex);
  s.mutex = nullptr;
  for (u32 b = 0; b < kDrvPropertyBlobCount; ++b) {
    if (s.blob[b] != nullptr) {
      QeMemSafeClear(s.blob[b], s.blobCapacity[b]);
      QeMemFree(&s.blob[b]);
    }
    s.blobLength[b] = s.blobCapacity[b] = 0;
  }
  DisconnectSlot(slot);
  s.slot = 0;
  s.tokenType = 0;
  s.wakeStamp = 0;
}

}  // namespace

QE_API u32 DrvFinal() {
  BlkDrvGlobalTag &g = Global();
  if (g.table == nullptr) return QE_ERR_INVALID_PARAM;
  if (u32 rc = QeShareMemLock(g.table); rc != 0) return rc;
  for (u32 slot = 1; slot <= kDrvSlotCount; ++slot) ReleaseSlot(slot);
  Pending() = PendingChanges{};
  // Every started transport is stopped even when one of them fails; the first failure is answered.
  u32 first = 0;
  for (const KindBit &k : kKinds) {
    if ((g.config.transportFlags & k.flag) == 0) continue;
    BlkDrvProtocolFuncTag t;
    u32 rc = GetProtocolFunc(k.kind, &t);
    if (rc == 0) rc = t.Final();
    if (first == 0) first = rc;
  }
  QeShareMemUnlock(g.table);
  u32 rc = QeShareMemClose(g.table);
  g.table = nullptr;
  if (first == 0) first = rc;
  if (gs_runtimeHeld) QeCommonLibRelease();
  gs_runtimeHeld = false;
  g.flags &= ~1u;
  return first;
}
