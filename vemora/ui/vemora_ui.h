// Windows and alerts of the library behind one interface. The library never needs a display: without a
// window system implementation it uses the headless one, which answers as a dismissed alert and as a PIN
// window that cannot be created. Tests install a recording double.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemora/foundation/byte_string.h"

namespace vemora {

struct WindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PinWindowRequest {
  std::string nibName;  // "tipDisplay"
  std::string title;
  std::string notice;
  WindowFrame position;  // the main window's frame, zero without one
  std::vector<ByteString> params;  // [old PIN, new PIN]; wiped when the request goes
  bool centred = true;
  int type = 1;
};

// What the PIN window calls on its own thread to change the PIN: (mode, params) -> result code.
using PinChangeDelegate = std::function<int(int mode, const std::vector<ByteString> &params)>;

class VemoraUi {
 public:
  virtual ~VemoraUi() = default;
  // A modal alert with the text (shown after a line feed), one button "确   定", empty informative text.
  virtual void showAlert(const std::string &text) = 0;
  virtual WindowFrame mainWindowFrame() = 0;
  // Runs the PIN window modally; its result, or nullopt when the window cannot be created.
  virtual std::optional<int> runPinWindow(const PinWindowRequest &request, const PinChangeDelegate &delegate) = 0;
};

class HeadlessUi : public VemoraUi {
 public:
  void showAlert(const std::string &) override {}
  WindowFrame mainWindowFrame() override { return {}; }
  std::optional<int> runPinWindow(const PinWindowRequest &, const PinChangeDelegate &) override {
    return std::nullopt;
  }
};

// Alerts and the PIN-change window through the GTK of the hosting program (Orvessa), loaded at run time:
// only when GTK is already in the process, has a display, and the caller is on its main thread. Otherwise
// it answers as HeadlessUi: a dismissed alert, and a PIN window that cannot be created.
class HostGtkUi : public HeadlessUi {
 public:
  void showAlert(const std::string &text) override;
  std::optional<int> runPinWindow(const PinWindowRequest &request, const PinChangeDelegate &delegate) override;
};

// The implementation in use: HostGtkUi until another is installed (null restores it).
std::shared_ptr<VemoraUi> currentUi();
void installUi(std::shared_ptr<VemoraUi> ui);

}  // namespace vemora
