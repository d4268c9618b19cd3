// The facade made afresh for one test, with the test's token operations and a recording UI in place, and put
// back to its defaults afterwards.
#pragma once

#include <memory>
#include <utility>

#include "tests/vemora/facade/recording_ui.h"
#include "vemora/facade/ukey_manager.h"
#include "vemora/ui/vemora_ui.h"

namespace vemora::testing {

inline std::shared_ptr<RecordingUi> InstallFacade(VMUkeyManager::OperationsFactory operations) {
  VMUkeyManager::sharedManager(true);
  VMUkeyManager::setOperationsFactory(std::move(operations));
  auto ui = std::make_shared<RecordingUi>();
  installUi(ui);
  return ui;
}

inline void UninstallFacade() {
  VMUkeyManager::sharedManager(true);
  VMUkeyManager::setOperationsFactory(nullptr);
  installUi(nullptr);
}

}  // namespace vemora::testing
