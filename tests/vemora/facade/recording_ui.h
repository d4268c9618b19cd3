// A UI double that records alerts and plays the PIN window: it calls the delegate as the window's change
// thread would, with the parameters it was given, and ends with the delegate's result.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vemora/ui/vemora_ui.h"

namespace vemora::testing {

class RecordingUi : public VemoraUi {
 public:
  bool windowAvailable = true;
  std::vector<std::string> alerts;
  std::vector<PinWindowRequest> windows;

  void showAlert(const std::string &text) override { alerts.push_back(text); }
  WindowFrame mainWindowFrame() override { return {10, 20, 802, 556}; }
  std::optional<int> runPinWindow(const PinWindowRequest &request, const PinChangeDelegate &delegate) override {
    if (!windowAvailable) return std::nullopt;
    windows.push_back(request);
    int result = 0;
    std::thread change([&] { result = delegate(1, request.params); });
    change.join();
    return result;
  }
};

}  // namespace vemora::testing
