// Start and stop of the slot stack (runtime, UI request layer, device layer) with a process-wide count.
// Init and final take one mutex, so concurrent first calls start the stack once and the last final stops
// it once; whatever a failed start took is given back, and a stop that fails part-way stays counted.
#include <mutex>

#include "common/runtime/lib_init.h"
#include "slot/lib/slot_function_list.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "token/shared/ui_request.h"
#include "token/driver/drv_api.h"

namespace {

std::mutex g_lifeCycle;
u32 g_u4SlotLibInitCount = 0;

u32 StartStack() {
  using namespace qe::slot;
  ResetDetectTime();
  if (u32 rc = QeCommonLibInit(); rc != 0) return rc;
  bool uiStarted = false;
  auto undo = [&](u32 rc) {
    DrvFinal();
    if (uiStarted) UiMidFinal();
    QeCommonLibRelease();
    return rc;
  };
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return undo(rc);
  BlkSlotUiSwitchTag ui{};
  ui.noUi = cfg->noUi;
  if (PFN_SlotUiSwitch hook = SlotHooks().UiSwitch; hook != nullptr) {
    if (hook(&ui) != 0) ui.noUi = cfg->noUi;
    ui.uiText[sizeof ui.uiText - 1] = 0;
  }
  UiMidInit(ui.noUi, cfg->driverConfig.configId, ui.uiText[0] != 0 ? ui.uiText : nullptr);
  uiStarted = true;
  if (u32 rc = DrvInit(&cfg->driverConfig); rc != 0) return undo(rc);
  if (PFN_SlotHook hook = SlotHooks().LibInitAfter; hook != nullptr)
    if (u32 rc = hook(); rc != 0) return undo(rc);
  return 0;
}

// Answers whether the stack is down; *rc is the result for the caller. A refusing hook or a failed listing
// leaves everything running.
bool StopStack(u32 *rc) {
  using namespace qe::slot;
  ResetDetectTime();
  if (PFN_SlotHook hook = SlotHooks().LibFinalBefore; hook != nullptr)
    if ((*rc = hook()) != 0) return false;
  u32 ids[kSlotMax], count = 0;
  if ((*rc = DrvList(1, ids, &count)) != 0) return false;
  for (u32 i = 0; i < count && i < kSlotMax; ++i) HandleSlotEventRemove(ids[i], 0, 0);
  UiMidFinal();
  *rc = DrvFinal();
  QeCommonLibRelease();
  return true;
}

}  // namespace

QE_API u32 SlotLibInit() {
  std::lock_guard lock(g_lifeCycle);
  if (g_u4SlotLibInitCount != 0) {
    ++g_u4SlotLibInitCount;
    return 0;
  }
  if (u32 rc = StartStack(); rc != 0) return rc;
  g_u4SlotLibInitCount = 1;
  return 0;
}

QE_API u32 SlotLibFinal() {
  std::lock_guard lock(g_lifeCycle);
  if (g_u4SlotLibInitCount == 0) return 0xFFFFFFFF;
  if (g_u4SlotLibInitCount > 1) {
    --g_u4SlotLibInitCount;
    return 0;
  }
  // The count drops only once the stack is down, so a stop that failed before it released anything can be
  // retried and a later init does not start a second stack on top of the running one.
  u32 rc = 0;
  if (StopStack(&rc)) g_u4SlotLibInitCount = 0;
  return rc;
}
