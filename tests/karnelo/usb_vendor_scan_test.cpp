// The vendor scan of a simulator build, with the virtual bus chosen: it lists the emulator host's devices, so
// an emulated Karnelo key is found without hardware. The libusb scan is exports_test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "karnelo/UsbVendorScan.h"
#include "sim/usbhost/usb_host.h"
#include "tests/support/temp_folder.h"

namespace {

using talv::testing::TempFolder;
using talv::usbhost::UsbHost;
using talv::usbhost::VirtualDevice;

// A device seen by its descriptor only: the scan never opens it.
VirtualDevice DeviceOf(uint16_t vendorId) {
  VirtualDevice device;
  device.descriptor.vendorId = vendorId;
  device.descriptor.productId = 0x0001;
  return device;
}

struct ScanCase {
  const char* name;
  bool hostRunning;
  std::vector<uint16_t> vendors;
  int answer;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class VirtualBusScan : public ::testing::TestWithParam<ScanCase> {
 protected:
  void SetUp() override {
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (work / "vusb" / "bus").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVESSA_USB_BACKEND");
    unsetenv("ORVESSA_VUSB_SOCKET");
  }

  TempFolder work;
};

TEST_P(VirtualBusScan, FindsTheVendorAmongTheHostsDevices) {
  UsbHost host;
  if (GetParam().hostRunning) {
    std::string error;
    ASSERT_TRUE(host.Listen((work / "vusb" / "bus").string(), &error)) << error;
    for (uint16_t vendor : GetParam().vendors) host.Plug(DeviceOf(vendor));
  }
  EXPECT_EQ(Tokra::ScanForVendorDevice(Tokra::KARNELO_USB_VENDOR_ID), GetParam().answer);
  host.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualBusScan,
    ::testing::Values(ScanCase{"karnelo_key_plugged", true, {0x3C71, 0x3A52}, 0},
                      ScanCase{"other_vendors_only", true, {0x3C71, 0x3A53}, -1},
                      ScanCase{"empty_bus", true, {}, -1},
                      ScanCase{"no_emulator_host", false, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
