// Device classes over a fake backend handle: what goes on the wire and how results map.
#include <gtest/gtest.h>

#include "token/usb/usb_device.h"
#include "token/usb/usb_result.h"

namespace QeUsb {
namespace {

using talv::usb::UsbStatus;

// Every transfer claims to have moved its full length and answers with `next`, so a test picks the
// outcome through that one field. `claim` is separate, which lets Open fail or succeed
// independently of the transfers. The buffers are never touched.
class FakeHandle : public talv::usb::IUsbDeviceHandle {
 public:
  UsbStatus Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t *, uint16_t length,
                    unsigned, int *actual) override {
    ++controls;
    lastIndex = index;
    lastValue = value;
    *actual = length;
    return next;
  }
  UsbStatus Claim(uint8_t) override { return claim; }
  UsbStatus Release(uint8_t) override {
    ++releases;
    return UsbStatus::Ok;
  }
  UsbStatus Bulk(uint8_t, uint8_t *, int length, unsigned, int *actual) override {
    *actual = length;
    return next;
  }
  UsbStatus ClearHalt(uint8_t) override {
    ++clears;
    return UsbStatus::Ok;
  }
  // The HID test sits on both sides of this limit: 4096 bytes must go out, 4112 must not.
  uint32_t MaxControlLength() const override { return 4096; }

  UsbStatus next = UsbStatus::Ok, claim = UsbStatus::Ok;
  int controls = 0, releases = 0, clears = 0;
  uint16_t lastIndex = 0, lastValue = 0;
};

// Device objects delete themselves at their last release, so tests hold them on the heap.
template <typename Device>
struct Held {
  Device *device = new Device;
  // A new device starts at a count of zero, so this first reference is what the destructor's
  // Release takes back to zero, deleting the object.
  Held() { device->AddRef(); }
  ~Held() { device->Release(); }
  Device *operator->() { return device; }
};

// The default endpoints are a bulk pair: 0x01 is OUT and 0x82 is IN, since the top address bit
// gives the direction, and transfer type 2 is bulk.
BlkUsbDeviceTag Tag(std::shared_ptr<FakeHandle> handle, u8 interfaceNumber,
                    std::vector<talv::usb::UsbEndpoint> endpoints = {{0x01, 2}, {0x82, 2}}) {
  BlkUsbDeviceTag tag;
  tag.device = std::move(handle);
  tag.interfaceNumber = interfaceNumber;
  tag.endpoints = std::move(endpoints);
  return tag;
}

TEST(UsbDeviceTest, HidRequestsGoToTheirInterfaceAndRespectTheControlLimit) {
  auto handle = std::make_shared<FakeHandle>();
  Held<CQeUsbDeviceHid> hid;
  ASSERT_TRUE(hid->AssignDevice(Tag(handle, 2)));
  std::vector<u8> frame(4096, 0);
  frame[0] = 0x33;
  EXPECT_EQ(hid->TransmitSet(frame.data(), 4096, 3000), 0u);
  EXPECT_EQ(handle->lastIndex, 2);
  // The high byte 3 is the HID report type Feature. The low byte is the report number, taken from
  // the first frame byte, 0x33.
  EXPECT_EQ(handle->lastValue, 0x0333);
  frame.resize(4112);
  EXPECT_EQ(hid->TransmitSet(frame.data(), 4112, 3000), DRV_ERR_PARAM);
  EXPECT_EQ(handle->controls, 1) << "a frame the backend cannot carry never reaches the bus";
  u32 len = 8;
  EXPECT_EQ(hid->TransmitGet(frame.data(), len, 3000), 0u);
  EXPECT_EQ(len, 8u) << "HID leaves len as it was";
  EXPECT_EQ(hid->TransmitSet(nullptr, 1, 3000), DRV_ERR_PARAM);
}

TEST(UsbDeviceTest, ResultsMapToDeviceCodes) {
  struct Case {
    UsbStatus status;
    bool write;
    u32 code;
    bool stalled;
  } cases[] = {
      {UsbStatus::Ok, true, 0, false},
      {UsbStatus::NoDevice, false, DRV_ERR_DEVICE_GONE, false},
      {UsbStatus::Timeout, true, DRV_ERR_TIMEOUT, false},
      {UsbStatus::Stall, false, DRV_ERR_TRANSFER, true},
      {UsbStatus::Overflow, false, DRV_ERR_TRANSFER, false},
      {UsbStatus::Io, true, DRV_ERR_WRITE, false},
      {UsbStatus::Io, false, DRV_ERR_READ, false},
      {UsbStatus::Busy, false, DRV_ERR_READ, false},
  };
  for (const auto &c : cases) {
    // Starting from the opposite of the expected flag proves that ConvertResult writes it in every
    // case, not only on a stall.
    bool stalled = !c.stalled;
    EXPECT_EQ(CQeUsbDevice::ConvertResult(c.status, c.write, stalled), c.code);
    EXPECT_EQ(stalled, c.stalled);
  }
}

TEST(UsbDeviceTest, ClaimNeedsABulkPairAndAStallClearsThePipe) {
  auto handle = std::make_shared<FakeHandle>();
  Held<CQeUsbDeviceScsi> onlyIn;
  // An IN bulk endpoint with an OUT endpoint of type 3 (interrupt) leaves no bulk OUT. The claim
  // itself succeeds here, so Open has to undo it before failing.
  ASSERT_TRUE(onlyIn->AssignDevice(Tag(handle, 0, {{0x82, 2}, {0x03, 3}})));
  EXPECT_EQ(onlyIn->Open(), DRV_ERR_CLAIM);
  EXPECT_EQ(handle->releases, 1) << "the interface is let go again";

  Held<CQeUsbDeviceScsi> scsi;
  ASSERT_TRUE(scsi->AssignDevice(Tag(handle, 0)));
  // A refused claim gives the same code as a missing endpoint. The same object must still open
  // once the interface is free.
  handle->claim = UsbStatus::Busy;
  EXPECT_EQ(scsi->Open(), DRV_ERR_CLAIM);
  handle->claim = UsbStatus::Ok;
  EXPECT_EQ(scsi->Open(), 0u);
  handle->next = UsbStatus::Stall;
  u8 data[4] = {1, 2, 3, 4};
  EXPECT_EQ(scsi->TransmitSet(data, 4, 100), DRV_ERR_TRANSFER);
  EXPECT_EQ(handle->clears, 1);
}

TEST(UsbDeviceTest, ObjectWithoutHandleAnswersEmptyValues) {
  Held<CQeUsbDeviceCcid> ccid;
  EXPECT_FALSE(ccid->AssignDevice(BlkUsbDeviceTag{}));
  EXPECT_STREQ(ccid->GetPathName(), "");
  EXPECT_EQ(ccid->GetVidPid(), 0u);
  u8 data[4] = {};
  EXPECT_EQ(ccid->TransmitSet(data, 4, 100), DRV_ERR_DEVICE_GONE);
}

TEST(UsbDeviceTest, CcidCommandLimitSetsTheSequenceFirst) {
  auto handle = std::make_shared<FakeHandle>();
  Held<CQeUsbDeviceCcid> ccid;
  ASSERT_TRUE(ccid->AssignDevice(Tag(handle, 0)));
  ASSERT_EQ(ccid->Open(), 0u);
  // The counter is expected to be 1 even though this command is refused, so the sequence step must
  // stay ahead of the length check.
  std::vector<u8> apdu(4103, 0);
  EXPECT_EQ(ccid->TransmitSet(apdu.data(), 4103, 100), DRV_ERR_PARAM);
  EXPECT_EQ(ccid->SequenceCounter(), 1);
}

TEST(QeRefTest, CountsAndIds) {
  auto *a = new CQeUsbDeviceHid;
  auto *b = new CQeUsbDeviceHid;
  // Ids are handed out one after another, so no other counted object may be created between these
  // two.
  EXPECT_EQ(b->GetObjedtId(), a->GetObjedtId() + 1);
  EXPECT_EQ(a->AddRef(), 1u);
  EXPECT_EQ(a->AddRef(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(a->Release(), 0u);  // deleted here; ASan would see a double free or leak otherwise
  b->AddRef();
  b->Release();
}

TEST(QeRefDeathTest, ReleaseAtZeroStops) {
  // The object was never referenced, so its count is still zero. The statement runs in a child
  // process, and the pattern is matched against what that process prints while dying.
  EXPECT_DEATH(
      {
        CQeUsbDeviceHid hid;
        static_cast<IQeRef &>(hid).Release();
      },
      "0 != m_u4RefCount");
}

}  // namespace
}  // namespace QeUsb
