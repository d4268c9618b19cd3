#include "vemora/ui/vemora_ui.h"

#include <mutex>
#include <optional>

#include "vemora/ui/host_gtk.h"

namespace vemora {
namespace {

std::mutex uiMutex;
std::shared_ptr<VemoraUi> &installed() {
  static std::shared_ptr<VemoraUi> *ui = new std::shared_ptr<VemoraUi>(std::make_shared<HostGtkUi>());
  return *ui;
}

}  // namespace

void HostGtkUi::showAlert(const std::string &text) {
  std::optional<HostGtk> gtk = HostGtk::find();
  // A modal dialog is run only on the thread that owns GTK's main context, with a display.
  if (!gtk || !gtk->usableHere()) return;
  constexpr int kModal = 1, kInfo = 0, kNoButtons = 0, kResponseOk = -5;
  std::string message = "\n" + text;
  void *dialog = gtk->dialogNew(nullptr, kModal, kInfo, kNoButtons, "%s", message.c_str());
  if (!dialog) return;
  gtk->addButton(dialog, "确   定", kResponseOk);
  gtk->run(dialog);
  gtk->destroy(dialog);
}

std::shared_ptr<VemoraUi> currentUi() {
  std::lock_guard<std::mutex> lock(uiMutex);
  return installed();
}

void installUi(std::shared_ptr<VemoraUi> ui) {
  std::lock_guard<std::mutex> lock(uiMutex);
  installed() = ui ? std::move(ui) : std::make_shared<HostGtkUi>();
}

}  // namespace vemora
