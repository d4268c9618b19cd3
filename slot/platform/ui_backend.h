// The UI back end's exported entry points. This build links no window toolkit: each entry point does nothing
// and answers 0, and the product's no-UI setting keeps the request layer from reaching them at all.
#pragma once

#include "common/runtime/qe_types.h"

// callback(context): called while a modal request is open; its answer is stored through the result pointer.
typedef u32 (*PFN_UiModalCallback)(void *context);

QE_API u32 MacUiInit();
QE_API u32 MacUiFinal();
QE_API u32 MacUiPrepare(void *request);
QE_API u32 MacUiShowSync(void *request);
QE_API u32 MacUiShowAsync(void *request);
QE_API u32 MacUiUpdate(void *request);
QE_API u32 MacUiRunModal(void *request, PFN_UiModalCallback callback, void *context, u32 *result);
QE_API u32 MacUiWait(void *request, u32 ms);
QE_API u32 MacUiEnd(void *request);
