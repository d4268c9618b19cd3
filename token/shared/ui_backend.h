// The UI back end: what shows a request to the user. The request layer reaches it through the internal
// UiBackend interface; the back end in use is the exported one (the nine MacUi entry points), which in this
// build links no window toolkit, does nothing and answers 0. Tests switch in a back end of their own.
#pragma once

#include "common/runtime/qe_types.h"

// callback(context): called while a modal request is open; its answer is stored through the result pointer.
typedef u32 (*PFN_UiModalCallback)(void *context);

// Starts the back end for the product (its code) with the UI module text, null when none was given.
QE_API u32 MacUiInit(u32 productCode, const char *moduleText);
QE_API u32 MacUiFinal();
QE_API u32 MacUiPrepare(void *request);
QE_API u32 MacUiShowSync(void *request);
QE_API u32 MacUiShowAsync(void *request);
QE_API u32 MacUiUpdate(void *request);
QE_API u32 MacUiRunModal(void *request, PFN_UiModalCallback callback, void *context, u32 *result);
QE_API u32 MacUiWait(void *request, u32 ms);
QE_API u32 MacUiEnd(void *request);

namespace qe::ui {

// Every operation answers 0 for success. A back end writes the request's result word and out fields.
// Wait answers 0 while the view is still open after at most `ms` milliseconds, anything else once it closed.
// RunModal shows a modal request, calls the callback while it is open (at least every 200 ms) and stores the
// callback's last answer through `result`.
class UiBackend {
 public:
  virtual ~UiBackend() = default;
  virtual u32 Init(u32 productCode, const char *moduleText) = 0;
  virtual u32 Final() = 0;
  virtual u32 Prepare(void *request) = 0;
  virtual u32 ShowAsync(void *request) = 0;
  virtual u32 Update(void *request) = 0;
  virtual u32 RunModal(void *request, PFN_UiModalCallback callback, void *context, u32 *result) = 0;
  virtual u32 Wait(void *request, u32 ms) = 0;
  virtual u32 End(void *request) = 0;
};

// The back end the request layer uses.
UiBackend &CurrentUiBackend();
// Tests: switches in another back end for the whole process (nullptr restores the exported one) and
// answers the previous one.
UiBackend *InstallUiBackend(UiBackend *backend);

}  // namespace qe::ui
