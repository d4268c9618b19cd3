// The do-nothing UI back end of this build.
#include "slot/platform/ui_backend.h"

// Stubs for the UI entry points: none reads its arguments, keeps state or depends on the order of
// calls.
QE_API u32 MacUiInit() { return 0; }
QE_API u32 MacUiFinal() { return 0; }
QE_API u32 MacUiPrepare(void *) { return 0; }
QE_API u32 MacUiShowSync(void *) { return 0; }
QE_API u32 MacUiShowAsync(void *) { return 0; }
QE_API u32 MacUiUpdate(void *) { return 0; }
// The callback is not called and nothing is stored through the result pointer, so the caller's
// variable keeps its earlier value although the answer is 0.
QE_API u32 MacUiRunModal(void *, PFN_UiModalCallback, void *, u32 *) { return 0; }
QE_API u32 MacUiWait(void *, u32) { return 0; }
QE_API u32 MacUiEnd(void *) { return 0; }
