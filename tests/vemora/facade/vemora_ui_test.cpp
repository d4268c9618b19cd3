#include "vemora/ui/vemora_ui.h"

#include <gtest/gtest.h>

namespace vemora {
namespace {

TEST(VemoraUi, WithoutTheHostsGtkAlertsReturnAndNoWindowIsMade) {
  // This test program has no GTK: the default answers at once as a dismissed alert.
  std::shared_ptr<VemoraUi> ui = currentUi();
  ui->showAlert("text");
  PinWindowRequest request;
  bool called = false;
  EXPECT_EQ(std::nullopt, ui->runPinWindow(request, [&](int, const std::vector<ByteString> &) {
    called = true;
    return 0;
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(0, ui->mainWindowFrame().width);
}

}  // namespace
}  // namespace vemora
