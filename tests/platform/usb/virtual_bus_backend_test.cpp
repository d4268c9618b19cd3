/*
 * Runs the virtual bus backend against a simulated USB host in the same process, joined by a
 * socket in a temporary folder. The fixture starts the host on that socket, and PlugToken adds a
 * two-interface device whose answers are fixed. The tests then follow arrivals and removals
 * through the backend's handlers, and make transfers through an opened handle while the host
 * injects faults. The host must be listening before a backend is used, and the session number that
 * Plug returns is what ties the host's device to the backend's reports.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/usb/usb_backend.h"
#include "platform/usb/vusb_wire.h"
#include "sim/usbhost/usb_host.h"
#include "tests/support/wait_until.h"

namespace talv::usb {
namespace {

using talv::usbhost::Fault;
using talv::usbhost::TransferKind;

class Control : public talv::usbhost::VirtualInterface {
 public:
  // The report starts with the id asked for, so the test can tell that the id reached the
  // interface; the whole answer is 8 bytes.
  talv::usbhost::TransferStatus GetFeatureReport(uint8_t id, uint16_t, talv::usbhost::Bytes &report) override {
    report = {id, 1, 2, 3, 4, 5, 6, 7};
    return talv::usbhost::TransferStatus::Ok;
  }
  talv::usbhost::TransferStatus BulkIn(uint8_t, uint32_t, talv::usbhost::Bytes &data) override {
    data = {9, 8, 7};
    return talv::usbhost::TransferStatus::Ok;
  }
};

class VirtualBusBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vbusXXXXXX";
    // mkdtemp makes the folder with mode 0700, which Listen insists on.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_TRUE(host_.Listen(folder_ + "/bus", nullptr));
  }
  void TearDown() override {
    // The host is shut down first, so that it no longer serves the socket when its folder is
    // deleted.
    host_.Shutdown();
    std::filesystem::remove_all(folder_);
  }
  uint64_t PlugToken() {
    talv::usbhost::VirtualDevice d;
    d.descriptor.vendorId = 0x3C71;
    d.descriptor.productId = 0xD080;
    d.descriptor.ports = {4, 1};
    d.descriptor.interfaces = {talv::usbhost::HidInterfaceDescriptor(0), talv::usbhost::CcidInterfaceDescriptor(1)};
    auto i = std::make_shared<Control>();
    // Both interfaces share one Control object, so feature reports and bulk reads get their
    // answers from the same place.
    d.interfaces = {i, i};
    return host_.Plug(d);
  }
  talv::usbhost::UsbHost host_;
  std::string folder_;
};

TEST_F(VirtualBusBackendTest, ArrivalsAndRemovalsReachTheHandlers) {
  uint64_t present = PlugToken();
  auto backend = CreateVirtualBusBackend(folder_ + "/bus");
  std::mutex m;
  std::vector<uint64_t> arrived, left;
  // The handlers may run on a thread of the backend, hence the mutex around both lists while it is
  // started.
  ASSERT_EQ(backend->Start([&](const UsbDeviceInfo &i) { std::lock_guard l(m); arrived.push_back(i.sessionId); },
                           [&](uint64_t s) { std::lock_guard l(m); left.push_back(s); }),
            UsbStatus::Ok);
  {
    std::lock_guard l(m);
    EXPECT_EQ(arrived, std::vector<uint64_t>{present}) << "present devices are reported before Start returns";
  }
  uint64_t later = PlugToken();
  host_.Pull(present);
  talv::testing::waitUntil([&] {
    std::lock_guard l(m);
    return arrived.size() == 2 && left.size() == 1;
  });
  // The lists are read without the lock from here on, which relies on no handler running once Stop
  // has returned.
  backend->Stop();
  EXPECT_EQ(arrived, (std::vector<uint64_t>{present, later}));
  EXPECT_EQ(left, std::vector<uint64_t>{present});
  auto listed = backend->Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  // Bus 1 fills the top byte and ports 4 and 1 take one nibble each below it: 0x01, 4, 1 gives
  // 0x01410000.
  EXPECT_EQ(listed[0].locationId, 0x01410000u);
  EXPECT_EQ(listed[0].interfaces.size(), 2u);
}

TEST_F(VirtualBusBackendTest, TransfersAndInjectedFaults) {
  uint64_t session = PlugToken();
  auto backend = CreateVirtualBusBackend(folder_ + "/bus");
  auto handle = backend->Open(session);
  uint8_t buf[16] = {0x33};
  int actual = 0;
  // A HID GET_REPORT: the value 0x0333 holds the report type in its high byte (3, feature) and the
  // report id 0x33 in its low byte.
  EXPECT_EQ(handle->Control(0xA1, 0x01, 0x0333, 0, buf, 16, 100, &actual), UsbStatus::Ok);
  EXPECT_EQ(actual, 8);
  EXPECT_EQ(buf[7], 7);
  // The 8-byte report meets a room of 4: the call reports Overflow, and actual counts the 4 bytes
  // that fit.
  EXPECT_EQ(handle->Control(0xA1, 0x01, 0x0333, 0, buf, 4, 100, &actual), UsbStatus::Overflow) << "longer than asked";
  EXPECT_EQ(actual, 4);
  EXPECT_EQ(handle->Claim(1), UsbStatus::Ok);
  EXPECT_EQ(handle->Bulk(0x82, buf, 16, 100, &actual), UsbStatus::Ok);
  EXPECT_EQ(actual, 3);

  struct Case {
    Fault::Effect effect;
    UsbStatus status;
  } cases[] = {{Fault::Effect::NoDevice, UsbStatus::NoDevice}, {Fault::Effect::Timeout, UsbStatus::Timeout},
               {Fault::Effect::Stall, UsbStatus::Stall}, {Fault::Effect::Io, UsbStatus::Io}};
  for (const auto &c : cases) {
    // Injected anew before each transfer, so each status is that of its own fault; actual must
    // drop back to 0 from the 3 bytes read earlier.
    host_.InjectFault({c.effect, TransferKind::BulkIn});
    EXPECT_EQ(handle->Bulk(0x82, buf, 16, 100, &actual), c.status);
    EXPECT_EQ(actual, 0);
  }
  // A short read is still a success: 1 of the interface's 3 bytes arrives with status Ok, so
  // callers must look at actual.
  host_.InjectFault({Fault::Effect::ShortRead, TransferKind::BulkIn, 0, 0, 1, 2});
  EXPECT_EQ(handle->Bulk(0x82, buf, 16, 100, &actual), UsbStatus::Ok);
  EXPECT_EQ(actual, 1);
  host_.InjectFault({Fault::Effect::PullDuring, TransferKind::BulkIn});
  EXPECT_EQ(handle->Bulk(0x82, buf, 16, 100, &actual), UsbStatus::NoDevice);
  EXPECT_EQ(handle->Bulk(0x82, buf, 16, 100, &actual), UsbStatus::NoDevice) << "the device stays gone";
}

// Both sides check the folder: with mode 0755 a client will not connect to a socket that is being
// served, and a second host will not listen there. Once the mode is 0700 again the same path
// connects, which shows that the mode alone caused the refusal.
TEST_F(VirtualBusBackendTest, SocketFolderMustBePrivate) {
  chmod(folder_.c_str(), 0755);
  EXPECT_EQ(wire::Connect(folder_ + "/bus"), -1);
  std::string error;
  talv::usbhost::UsbHost other;
  EXPECT_FALSE(other.Listen(folder_ + "/other", &error));
  EXPECT_NE(error.find("0700"), std::string::npos);
  chmod(folder_.c_str(), 0700);
  int fd = wire::Connect(folder_ + "/bus");
  EXPECT_GE(fd, 0);
  close(fd);
}

}  // namespace
}  // namespace talv::usb
