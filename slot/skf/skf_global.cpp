/*
 * Starts and stops the process-wide state behind the SKF calls: the slot-library reference, the
 * event ring, the list mutex, the event routine and the exported configuration words. Start and
 * stop exclude each other through one spin lock. The list mutex doubles as the started flag, so a
 * second start returns 0 at once. A start that fails half-way is undone by the same routine that
 * stops the state.
 */
#include "slot/skf/skf_global.h"

#include <atomic>

#include "common/runtime/atomic.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_result.h"
#include "slot/skf/skf_events.h"
#include "slot/skf/skf_registry.h"
#include "slot/xslot/xslot.h"

BlkSkfCfgTag g_blkSkfCfg = {};
BlkSkfEventInfoTag g_blkSkfEventInfo = {};

namespace qe::skf {

namespace {

constexpr u32 kSpinPauseMs = 10;

// The spin lock of global start and stop: 0 when free, else the process id of the caller inside.
std::atomic<u32> gs_u4SKFLibIsHandling{0};

class SkfLibLock {
 public:
  SkfLibLock() : pid_(QeOsGetCurrentPid()) {
    u32 expected = 0;
    while (!gs_u4SKFLibIsHandling.compare_exchange_strong(expected, pid_)) {
      // A failed exchange writes the holder's id into expected. Without this reset the next try
      // would match the holder and enter while the lock is taken.
      expected = 0;
      QeOsSleep(kSpinPauseMs);
    }
  }
  ~SkfLibLock() {
    u32 expected = pid_;
    gs_u4SKFLibIsHandling.compare_exchange_strong(expected, 0);
  }
  SkfLibLock(const SkfLibLock &) = delete;
  SkfLibLock &operator=(const SkfLibLock &) = delete;

 private:
  u32 pid_;
};

BlkSkfGlobalTag g_blkSkfGlobal;

void DoSkfGlobalRelease() {
  BlkSkfGlobalTag &g = g_blkSkfGlobal;
  XSlotRegDevEventCallback(kSkfEventRoutineIndex, 0, nullptr);
  {
    std::lock_guard ring(SkfEventMutex());
    SkfEventRingReset();
    g_blkSkfEventInfo.mutex = nullptr;
  }
  // Needs the list mutex, so it runs before the reset, and its releases call XSlot functions, so
  // it runs before XSlotLibFinal.
  SkfRegistryClear(g);
  g.listMutex.reset();
  if (g.slotLibFlag != 0) {
    XSlotLibFinal();
    g.slotLibFlag = 0;
  }
}

u32 StartLocked() {
  BlkSkfGlobalTag &g = g_blkSkfGlobal;
  if (u32 rc = XSlotLibInit(); rc != 0) return rc;
  g.slotLibFlag = 1;
  {
    std::lock_guard ring(SkfEventMutex());
    SkfEventRingReset();
    g_blkSkfEventInfo.mutex = &SkfEventMutex();
  }
  g.listMutex = std::make_unique<std::recursive_mutex>();
  if (u32 rc = XSlotRegDevEventCallback(kSkfEventRoutineIndex, 1, SkfSlotCallback); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = qe::slot::GetPlatParam(&cfg); rc != 0) return rc;
  if (cfg == nullptr) return SLOT_ERR_INVALID_ARG;
  g_blkSkfCfg.size = sizeof(BlkSkfCfgTag);
  g_blkSkfCfg.hostEcbAlgId = cfg->capabilityWord;
  // Either bit of 0x300 turns host ECB off: a word of 0x100 gives 0, a word of 0x400 gives 1.
  g_blkSkfCfg.hostEcbEnabled = (cfg->capabilityWord & 0x300u) != 0 ? 0 : 1;
  return 0;
}

}  // namespace

BlkSkfGlobalTag &SkfGlobal() { return g_blkSkfGlobal; }

u32 SkfGlobalInit() {
  SkfLibLock lock;
  if (g_blkSkfGlobal.listMutex) return 0;
  const u32 rc = StartLocked();
  if (rc != 0) DoSkfGlobalRelease();
  return rc;
}

u32 SkfGlobalRelease() {
  SkfLibLock lock;
  if (g_blkSkfGlobal.listMutex) DoSkfGlobalRelease();
  return 0;
}

}  // namespace qe::skf
