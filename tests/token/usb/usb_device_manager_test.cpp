/*
 * Checks how USB interfaces become listed devices and what happens to them when tokens are plugged
 * in, pulled, filtered or duplicated. Most tests plug simulated tokens into the virtual host,
 * start a transport with its init call and read its list or connect by path. Configuration and
 * backend factory are set before the manager is obtained, since they shape how it is made. A few
 * tests call the manager, the interface check or the path builder directly. Getting the singleton
 * manager is paired with a release, just as a transport's init is with its final call.
 */
#include <atomic>
#include <new>

#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/usb/device_path.h"
#include "token/usb/usb_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;
using QeUsb::IQeUsbDevice;

// Each call makes a new card, so two plugged interfaces never share card state.
std::shared_ptr<VirtualInterface> EchoHid() { auto c = std::make_shared<ScriptedCard>(); c->AddEcho(); return MakeZOzuvHidInterface(c); }
std::shared_ptr<VirtualInterface> EchoCcid() { auto c = std::make_shared<ScriptedCard>(); c->AddEcho(); return MakeCcidInterface(c); }

class UsbDeviceManagerTest : public VirtualBusTest {};

TEST_F(UsbDeviceManagerTest, TokenWithHidAndCcidAppearsAsTwoDevicesWithTheirPaths) {
  // The location holds the bus in its top byte and then one hex digit per port, filled up with
  // zeros: bus 1 with ports 4 and 1 gives 01410000. Both interfaces share it and differ only in
  // class and interface number.
  Plug({{HidInterfaceDescriptor(0), EchoHid()}, {CcidInterfaceDescriptor(1), EchoCcid()}}, 0xD080, {4, 1});
  ASSERT_EQ(DrvHidInit(), 0u);
  ASSERT_EQ(DrvPcscInit(), 0u);
  EXPECT_EQ(Listed(DrvHidList),
            std::vector<std::string>{"IOUSB#Vid_3C71&Pid_D080#Bus_01#Location_01410000#Class=03,Interface=00"});
  EXPECT_EQ(Listed(DrvPcscList),
            std::vector<std::string>{"IOUSB#Vid_3C71&Pid_D080#Bus_01#Location_01410000#Class=0B,Interface=01"});
}

TEST_F(UsbDeviceManagerTest, PullRemovesEveryInterfaceAndPlugAgainMakesNewObjects) {
  uint64_t first = Plug({{HidInterfaceDescriptor(0), EchoHid()}, {CcidInterfaceDescriptor(1), EchoCcid()}});
  ASSERT_EQ(DrvHidInit(), 0u);
  ASSERT_EQ(DrvPcscInit(), 0u);
  u64 hid = Connect(DrvHidList, DrvHidConnect, TOKEN_TYPE_FAT);
  EXPECT_EQ(DrvHidCheckDev(hid), 0u);

  ASSERT_TRUE(host_.Pull(first));
  // The removal is handled in the background, so the test waits for it. The CCID list is then read
  // without waiting, which requires that both interfaces of the token have gone together.
  ASSERT_TRUE(WaitForListed(DrvHidList, 0));
  EXPECT_TRUE(Listed(DrvPcscList).empty());
  EXPECT_EQ(DrvHidCheckDev(hid), DRV_ERR_DEVICE_GONE);
  u8 resp[64];
  u32 respLen = 0;
  const u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(DrvHidSendApdu(hid, 0, apdu, sizeof apdu, resp, &respLen), DRV_ERR_DEVICE_GONE);

  uint64_t second = Plug({{HidInterfaceDescriptor(0), EchoHid()}, {CcidInterfaceDescriptor(1), EchoCcid()}});
  EXPECT_NE(first, second);
  ASSERT_TRUE(WaitForListed(DrvHidList, 1));
  EXPECT_EQ(Listed(DrvPcscList).size(), 1u);
  // The new token sits under the same kind of path, but a handle belongs to the device object it
  // was opened on and does not move to the replacement.
  EXPECT_EQ(DrvHidCheckDev(hid), DRV_ERR_DEVICE_GONE) << "the old connection sees a replaced device";
  // Disconnecting must still succeed after a pull, as the caller has no other way to give back the
  // handle.
  EXPECT_EQ(DrvHidDisconnect(hid), 0u);
  u64 again = Connect(DrvHidList, DrvHidConnect, TOKEN_TYPE_FAT);
  EXPECT_EQ(DrvHidSendApdu(again, 0, apdu, sizeof apdu, resp, &respLen), 0u);
  EXPECT_EQ(DrvHidDisconnect(again), 0u);
}

// Both tokens claim port 2 and differ only in their PID, which is not part of the identity. The
// one plugged first keeps the place.
TEST_F(UsbDeviceManagerTest, SameLocationBusClassAndInterfaceIsListedOnce) {
  Plug({{HidInterfaceDescriptor(0), EchoHid()}}, 0xD080, {2});
  Plug({{HidInterfaceDescriptor(0), EchoHid()}}, 0xD081, {2});
  ASSERT_EQ(DrvHidInit(), 0u);
  auto paths = Listed(DrvHidList);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find("Pid_D080"), std::string::npos);
}

TEST_F(UsbDeviceManagerTest, ClassFilterWrapsOnlyTheInterfacesOfListedClasses) {
  BlkDriverConfigTag cfg = Config();
  // An entry holds the VID in the upper and the PID in the lower 16 bits. 0x12340001 does not
  // match the token's VID 0x3C71, so its HID interface is left out, while the CCID interface is
  // judged by a different list.
  cfg.include[0] = BlkVidPidTag{1, {0x12340001}};  // HID list does not name the token
  QeUsb::SetDriverConfig(cfg);
  Plug({{HidInterfaceDescriptor(0), EchoHid()}, {CcidInterfaceDescriptor(1), EchoCcid()}});
  ASSERT_EQ(DrvHidInit(), 0u);
  ASSERT_EQ(DrvPcscInit(), 0u);
  EXPECT_TRUE(Listed(DrvHidList).empty());
  EXPECT_EQ(Listed(DrvPcscList).size(), 1u);
}

TEST_F(UsbDeviceManagerTest, ThirtyThirdInterfaceIsDroppedWithoutLeak) {
  // Every token needs its own location, or the duplicate rule would drop it before the limit is
  // reached. Port digits run from 1 to 15: i = 14 gives ports 1 and 15, i = 15 gives 2 and 1, and
  // i = 32 gives 3 and 3.
  for (uint8_t i = 0; i < 33; ++i) Plug({{HidInterfaceDescriptor(0), EchoHid()}}, 0xD080, {uint8_t(1 + i / 15), uint8_t(1 + i % 15)});
  ASSERT_EQ(DrvHidInit(), 0u);
  EXPECT_EQ(Listed(DrvHidList).size(), 32u);
}

TEST_F(UsbDeviceManagerTest, CompositePidIsUsedThroughInterfaceZeroOnly) {
  Plug({{HidInterfaceDescriptor(0), EchoHid()}, {HidInterfaceDescriptor(1), EchoHid()}}, 0xF123);
  ASSERT_EQ(DrvHidInit(), 0u);
  auto paths = Listed(DrvHidList);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find("Interface=00"), std::string::npos);
  // The first argument joins VID and PID as 0x3C71F123. Interface 1 is refused for this PID but
  // accepted for D080, so the rule depends on the PID and not on the interface number alone.
  EXPECT_EQ(QeUsb::HidCheckInterface(0x3C71F123, 1), DRV_ERR_INTERFACE_SKIPPED);
  EXPECT_EQ(QeUsb::HidCheckInterface(0x3C71D080, 1), 0u);
}

TEST_F(UsbDeviceManagerTest, ExcludingEverythingFailsTheStart) {
  BlkDriverConfigTag cfg = Config(1);
  // The entry 0xFFFFFFFF matches every token. With nothing left to manage, the start reports an
  // error instead of an empty list.
  cfg.exclude[0] = BlkVidPidTag{1, {0xFFFFFFFF}};
  QeUsb::SetDriverConfig(cfg);
  EXPECT_EQ(DrvHidInit(), DRV_ERR_NO_MANAGER);
}

TEST_F(UsbDeviceManagerTest, NoHostMeansAnEmptyBusNotAFailure) {
  // The host has to be down before the init call, so that the manager starts without one.
  host_.Shutdown();
  ASSERT_EQ(DrvHidInit(), 0u);
  EXPECT_TRUE(Listed(DrvHidList).empty());
}

TEST_F(UsbDeviceManagerTest, ListDevicesNeedsRoomForThirtyTwo) {
  ASSERT_EQ(DrvHidInit(), 0u);
  QeUsb::IQeUsbDeviceManager *manager = QeUsb::GetSingletonUsbDeviceManager();
  ASSERT_NE(manager, nullptr);
  IQeUsbDevice *devices[32];
  // The declared room is compared with the fixed limit of 32 and not with the devices present: the
  // bus is empty here, and 31 is still refused.
  u32 count = 31;
  EXPECT_EQ(manager->ListDevices(devices, count, QeUsb::USB_CLASS_HID), 0xE0600005u);
  count = 32;
  EXPECT_EQ(manager->ListDevices(nullptr, count, QeUsb::USB_CLASS_HID), 0xE0600005u);
  EXPECT_EQ(manager->GetDevice(nullptr), nullptr);
  EXPECT_EQ(manager->GetDevice(""), nullptr);
  QeUsb::ReleaseSingletonUsbDeviceManager();
}

// A backend factory whose copy fails as an allocation would: the manager cannot be made.
struct FactoryThatCannotBeCopied {
  FactoryThatCannotBeCopied() = default;
  // Declaring the copy constructor would otherwise suppress the move, and handing over the
  // temporary would already throw. The failure is meant to come later, when the manager is made.
  FactoryThatCannotBeCopied(FactoryThatCannotBeCopied &&) = default;
  FactoryThatCannotBeCopied(const FactoryThatCannotBeCopied &) { throw std::bad_alloc(); }
  std::unique_ptr<talv::usb::IUsbBackend> operator()() const { return nullptr; }
};

TEST_F(UsbDeviceManagerTest, FailedCreationAnswersNullAndLeavesTheLockFree) {
  QeUsb::SetUsbBackendFactoryForTesting(FactoryThatCannotBeCopied());
  QeUsb::IQeUsbDeviceManager *manager = nullptr;
  // The exception must be caught inside the call and turned into a null pointer. A failed call
  // gives nothing to release, so only the later, successful one is paired with a release.
  EXPECT_NO_THROW(manager = QeUsb::GetSingletonUsbDeviceManager());
  EXPECT_EQ(manager, nullptr);
  // The empty factory takes the failing one out of use, so that the next creation can succeed.
  QeUsb::SetUsbBackendFactoryForTesting({});
  // The next call takes the lock at once and makes the manager.
  manager = QeUsb::GetSingletonUsbDeviceManager();
  ASSERT_NE(manager, nullptr);
  QeUsb::ReleaseSingletonUsbDeviceManager();
}

TEST_F(UsbDeviceManagerTest, PathLookupIgnoresCase) {
  Plug({{HidInterfaceDescriptor(0), EchoHid()}});
  ASSERT_EQ(DrvHidInit(), 0u);
  auto paths = Listed(DrvHidList);
  ASSERT_EQ(paths.size(), 1u);
  std::string lower = paths[0];
  for (char &c : lower) c = char(tolower(c));
  u64 handle = 0;
  ASSERT_EQ(DrvHidConnect(lower.c_str(), TOKEN_TYPE_FAT, &handle), 0u);
  EXPECT_EQ(DrvHidDisconnect(handle), 0u);
  // The two failures differ: a path without VID and PID is a bad parameter, while a well-formed
  // path that matches no device counts as a device that is gone.
  EXPECT_EQ(DrvHidConnect("IOUSB#Bus_01", TOKEN_TYPE_FAT, &handle), DRV_ERR_PARAM) << "no VID/PID in path";
  EXPECT_EQ(DrvHidConnect("IOUSB#Vid_3C71&Pid_0001#Bus_01", TOKEN_TYPE_FAT, &handle), DRV_ERR_DEVICE_GONE);
  EXPECT_EQ(DrvHidDisconnect(12345), DRV_ERR_DEVICE_GONE) << "a handle never made is refused";
}

// Stopping while hot-plug events are being handled must not deadlock: the handlers need the manager's lock.
TEST_F(UsbDeviceManagerTest, StopWhileDevicesComeAndGoDoesNotHang) {
  // Atomic because the main thread sets it while the churn thread reads it.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      uint64_t s = Plug({{HidInterfaceDescriptor(0), EchoHid()}});
      host_.Pull(s);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(DrvHidInit(), 0u);
    // The result is not checked, since the token may be present or absent at this moment. The call
    // only adds another user of the device list between start and stop.
    Listed(DrvHidList);
    ASSERT_EQ(DrvHidFinal(), 0u);
  }
  done = true;
  churn.join();
}

// An odd number of hex digits gets a leading zero: 0x1100000 has seven and is printed as 01100000,
// and 0 becomes 00. Without it the text would not split into whole bytes.
TEST(DevicePathTest, LocationIsPrintedWithAnEvenNumberOfDigits) {
  struct Case {
    u64 location;
    const char *root;
  } cases[] = {
      {0x14100000, "IOUSB#Vid_3C71&Pid_D080#Bus_14#Location_14100000"},
      {0x1100000, "IOUSB#Vid_3C71&Pid_D080#Bus_01#Location_01100000"},
      {0, "IOUSB#Vid_3C71&Pid_D080#Bus_00#Location_00"},
  };
  for (const auto &c : cases) {
    QeUsb::BlkUsbDeviceTag tag;
    tag.vid = 0x3C71;
    tag.pid = 0xD080;
    tag.locationId = c.location;
    // The top byte of the location is the bus, so 0x14100000 gives 0x14, printed as Bus_14.
    tag.busNumber = u32(c.location >> 24);
    tag.interfaceClass = 3;
    QeUsb::BuildDevicePathName(tag);
    EXPECT_STREQ(tag.rootPath, c.root);
    // The full path is the root path plus class and interface, so all interfaces of one token
    // share the same root. The interface number is not set above and is expected to start at 0.
    EXPECT_EQ(std::string(tag.path), std::string(c.root) + "#Class=03,Interface=00");
  }
}

}  // namespace
}  // namespace talv::testing
