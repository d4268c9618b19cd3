/*
 * Checks the message format of the virtual bus without a socket, the numbering of device
 * locations, and the libusb backend on a machine without USB. Messages are encoded and decoded
 * again, then cut, lengthened or given an excessive length to see them refused. Device records
 * follow the same pattern as a list appended to one buffer.
 */
#include "platform/usb/vusb_wire.h"

#include <gtest/gtest.h>

#include "platform/usb/usb_backend.h"

namespace talv::usb {
namespace {

TEST(VirtualBusWireTest, HeaderAndDataRoundTrip) {
  wire::Header h;
  h.op = wire::Op::Control;
  h.status = 3;
  h.session = 0x1122334455667788ull;
  // Eight different values, 0xA0 to 0xA7, so that swapped or shifted setup bytes would show in the
  // comparison.
  for (int i = 0; i < 8; ++i) h.setup[i] = uint8_t(0xA0 + i);
  h.endpoint = 0x82;
  h.interfaceNumber = 2;
  h.timeoutMs = 5000;
  wire::Bytes data{1, 2, 3};
  wire::Bytes msg = wire::Encode(h, data);
  ASSERT_EQ(msg.size(), wire::kHeaderSize + 3);
  wire::Header back;
  std::span<const uint8_t> payload;
  ASSERT_TRUE(wire::Decode(msg, back, payload));
  EXPECT_EQ(back.op, h.op);
  EXPECT_EQ(back.status, 3);
  EXPECT_EQ(back.session, h.session);
  EXPECT_EQ(0, memcmp(back.setup, h.setup, 8));
  EXPECT_EQ(back.endpoint, 0x82);
  EXPECT_EQ(back.interfaceNumber, 2);
  EXPECT_EQ(back.timeoutMs, 5000u);
  EXPECT_EQ(wire::Bytes(payload.begin(), payload.end()), data);
}

// A message must be exactly as long as its header says: one byte less, one byte more, or only 10
// bytes in all makes Decode fail.
TEST(VirtualBusWireTest, MessagesThatDisagreeWithTheirLengthAreRefused) {
  wire::Header h;
  h.op = wire::Op::BulkOut;
  wire::Bytes msg = wire::Encode(h, wire::Bytes{1, 2, 3, 4});
  wire::Header back;
  std::span<const uint8_t> payload;
  wire::Bytes shorter(msg.begin(), msg.end() - 1), longer = msg;
  longer.push_back(0);
  EXPECT_FALSE(wire::Decode(shorter, back, payload));
  EXPECT_FALSE(wire::Decode(longer, back, payload));
  EXPECT_FALSE(wire::Decode(wire::Bytes(msg.begin(), msg.begin() + 10), back, payload));
  h.op = wire::Op::BulkIn;
  // An IN request carries no data, so its length field says how much is wanted; the bound applies
  // to that number too, not just to the bytes present.
  h.length = uint32_t(wire::kMaxData + 1);
  EXPECT_FALSE(wire::Decode(wire::Encode(h, {}), back, payload)) << "an IN request larger than any message";
}

TEST(VirtualBusWireTest, DeviceRecordsRoundTripAndTruncationsAreRefused) {
  wire::DeviceRecord d{7, 0x3C71, 0xD080, 1, {4, 1}, {{0, 3, 0, 0, {}}, {1, 0x0B, 0, 0, {{0x01, 2, 64}, {0x82, 2, 64}}}}};
  wire::Bytes data;
  wire::AppendDevice(data, d);
  wire::AppendDevice(data, d);
  std::vector<wire::DeviceRecord> out;
  ASSERT_TRUE(wire::ParseDevices(data, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].interfaces[1].endpoints[1].address, 0x82);
  EXPECT_EQ(out[0].ports, (std::vector<uint8_t>{4, 1}));
  // Half the data is one whole record. Starting at 1 leaves the first record complete and the
  // second broken off at every possible place; at 0 the data would end cleanly between records.
  for (size_t cut = 1; cut < data.size() / 2; ++cut) {
    std::vector<wire::DeviceRecord> partial;
    EXPECT_FALSE(wire::ParseDevices(std::span(data).first(data.size() / 2 + cut), partial)) << cut;
  }
}

// Ports fill the nibbles from the top down: bus 0x14 with port 1 gives 0x14100000. Three bytes
// below the bus hold six ports, so of seven the last is dropped, and port 16 after port 3 leaves
// its nibble 0.
TEST(LocationIdTest, BusInTheTopByteThenOneNibblePerPort) {
  struct Case {
    uint8_t bus;
    std::vector<uint8_t> ports;
    uint64_t location;
  } cases[] = {
      {1, {4, 1}, 0x01410000},
      {0x14, {1}, 0x14100000},
      {2, {}, 0x02000000},
      {1, {1, 2, 3, 4, 5, 6, 7}, 0x01123456},  // a seventh level has no nibble left
      {1, {3, 16}, 0x01300000},                // a port above 15 cannot be written
  };
  for (const auto &c : cases)
    EXPECT_EQ(EncodeLocationId(c.bus, c.ports.data(), int(c.ports.size())), c.location);
}

// This machine has no usbfs: libusb must give an empty bus, not a failure.
TEST(LibusbBackendTest, MachineWithoutUsbIsAnEmptyBus) {
  auto backend = CreateLibusbBackend();
  int arrivals = 0;
  EXPECT_EQ(backend->Start([&](const UsbDeviceInfo &) { ++arrivals; }, [](uint64_t) {}), UsbStatus::Ok);
  backend->Stop();
  // A session number that no device has gives a null handle, so callers must check the result
  // before using it.
  EXPECT_EQ(backend->Open(12345), nullptr);
}

}  // namespace
}  // namespace talv::usb
