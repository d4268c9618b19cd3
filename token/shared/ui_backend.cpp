// The do-nothing UI back end of this build, and the switch that lets tests put another one in its place.
#include "token/shared/ui_backend.h"

#include <atomic>

QE_API u32 MacUiInit(u32, const char *) { return 0; }
QE_API u32 MacUiFinal() { return 0; }
QE_API u32 MacUiPrepare(void *) { return 0; }
QE_API u32 MacUiShowSync(void *) { return 0; }
QE_API u32 MacUiShowAsync(void *) { return 0; }
QE_API u32 MacUiUpdate(void *) { return 0; }
QE_API u32 MacUiRunModal(void *, PFN_UiModalCallback, void *, u32 *) { return 0; }
QE_API u32 MacUiWait(void *, u32) { return 0; }
QE_API u32 MacUiEnd(void *) { return 0; }

namespace qe::ui {
namespace {

// The exported entry points behind the interface, each called with its own arguments unchanged.
class ExportedBackend final : public UiBackend {
 public:
  u32 Init(u32 productCode, const char *moduleText) override { return MacUiInit(productCode, moduleText); }
  u32 Final() override { return MacUiFinal(); }
  u32 Prepare(void *request) override { return MacUiPrepare(request); }
  u32 ShowAsync(void *request) override { return MacUiShowAsync(request); }
  u32 Update(void *request) override { return MacUiUpdate(request); }
  u32 RunModal(void *request, PFN_UiModalCallback callback, void *context, u32 *result) override {
    return MacUiRunModal(request, callback, context, result);
  }
  u32 Wait(void *request, u32 ms) override { return MacUiWait(request, ms); }
  u32 End(void *request) override { return MacUiEnd(request); }
};

ExportedBackend gs_exported;
std::atomic<UiBackend *> gs_backend{nullptr};

}  // namespace

UiBackend &CurrentUiBackend() {
  UiBackend *b = gs_backend.load();
  return b != nullptr ? *b : gs_exported;
}

UiBackend *InstallUiBackend(UiBackend *backend) {
  UiBackend *previous = gs_backend.exchange(backend);
  return previous != nullptr ? previous : &gs_exported;
}

}  // namespace qe::ui
