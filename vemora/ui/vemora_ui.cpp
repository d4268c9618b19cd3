#include "vemora/ui/vemora_ui.h"

#include <mutex>

namespace vemora {
namespace {

std::mutex uiMutex;
std::shared_ptr<VemoraUi> &installed() {
  static std::shared_ptr<VemoraUi> *ui = new std::shared_ptr<VemoraUi>(std::make_shared<HeadlessUi>());
  return *ui;
}

}  // namespace

VemoraUi &currentUi() {
  std::lock_guard<std::mutex> lock(uiMutex);
  return *installed();
}

void installUi(std::shared_ptr<VemoraUi> ui) {
  std::lock_guard<std::mutex> lock(uiMutex);
  installed() = ui ? std::move(ui) : std::make_shared<HeadlessUi>();
}

}  // namespace vemora
