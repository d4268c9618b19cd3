/*
 * Holds the one user interface the process uses, GTK-based unless another is installed.
 */
#include "vemora/ui/vemora_ui.h"

#include <mutex>
#include <optional>

#include "platform/notice/notice_window.h"

namespace vemora {
namespace {

std::mutex uiMutex;
// Allocated once and not deleted, so it stays usable while other static objects are destroyed at
// exit.
std::shared_ptr<VemoraUi> &installed() {
  static std::shared_ptr<VemoraUi> *ui = new std::shared_ptr<VemoraUi>(std::make_shared<HostGtkUi>());
  return *ui;
}

}  // namespace

void HostGtkUi::showAlert(const std::string &text) { talv::notice::ShowAlert("\n" + text, "确   定"); }

std::shared_ptr<VemoraUi> currentUi() {
  std::lock_guard<std::mutex> lock(uiMutex);
  return installed();
}

// A null ui brings the default back, so currentUi does not return null.
void installUi(std::shared_ptr<VemoraUi> ui) {
  std::lock_guard<std::mutex> lock(uiMutex);
  installed() = ui ? std::move(ui) : std::make_shared<HostGtkUi>();
}

}  // namespace vemora
