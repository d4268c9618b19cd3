// Replies of a token on the direct transports, outside data that reaches the library without the monitor
// service. The first byte picks the path: the USB transport's whole exchange against a device whose IN
// transfers answer the chunks of the input (each a length byte and its bytes; the token then times out),
// the SCSI transport's exchange against a device that answers the input, or the parsing of a mount table.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/usb/usb_backend.h"
#include "tests/vemora/transport/direct_fakes.h"
#include "vemora/probe/device_key_type.h"
#include "vemora/transport/scsi/scsi_access.h"
#include "vemora/transport/scsi/vendor_commands.h"
#include "vemora/transport/usb/usb_direct.h"

using namespace vemora;

namespace {

using talv::usb::UsbStatus;

class ReplayDevice : public talv::usb::IUsbDeviceHandle {
 public:
  explicit ReplayDevice(std::deque<std::vector<uint8_t>> replies) : replies_(std::move(replies)) {}
  UsbStatus Control(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t *, uint16_t, unsigned, int *actual) override {
    *actual = 0;
    return UsbStatus::Stall;
  }
  UsbStatus Claim(uint8_t) override { return UsbStatus::Ok; }
  UsbStatus Release(uint8_t) override { return UsbStatus::Ok; }
  UsbStatus ClearHalt(uint8_t) override { return UsbStatus::Ok; }
  uint32_t MaxControlLength() const override { return 0; }
  UsbStatus Bulk(uint8_t endpoint, uint8_t *data, int length, unsigned, int *actual) override {
    *actual = 0;
    if ((endpoint & 0x80) == 0) {
      *actual = length;
      return UsbStatus::Ok;
    }
    if (replies_.empty()) return UsbStatus::Timeout;
    std::vector<uint8_t> reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply.size() > static_cast<size_t>(length)) return UsbStatus::Overflow;
    std::copy(reply.begin(), reply.end(), data);
    *actual = static_cast<int>(reply.size());
    return UsbStatus::Ok;
  }

 private:
  std::deque<std::vector<uint8_t>> replies_;
};

class ReplayBackend : public talv::usb::IUsbBackend {
 public:
  explicit ReplayBackend(std::deque<std::vector<uint8_t>> replies) : replies_(std::move(replies)) {}
  UsbStatus Start(ArrivalHandler, RemovalHandler) override { return UsbStatus::Ok; }
  void Stop() override {}
  std::vector<talv::usb::UsbDeviceInfo> Enumerate() override {
    talv::usb::UsbDeviceInfo device;
    device.sessionId = 1;
    device.vendorId = VMUsbDirect::kVendorId;
    device.productId = VMUsbDirect::kProductId;
    device.interfaces.push_back({0, 8, 6, 0x50, {{0x01, 2}, {0x82, 2}}});
    return {device};
  }
  std::shared_ptr<talv::usb::IUsbDeviceHandle> Open(uint64_t) override {
    return std::make_shared<ReplayDevice>(replies_);
  }

 private:
  std::deque<std::vector<uint8_t>> replies_;
};

// A SCSI device whose fetch answers the input.
class ReplayScsi : public ScsiExecutor {
 public:
  ReplayScsi(const uint8_t *data, size_t size) : reply_(data, data + size) {}
  ScsiOutcome execute(std::span<const u8> block, ScsiDirection direction, std::span<u8> data, unsigned) override {
    ScsiOutcome outcome;
    outcome.executed = true;
    if (direction == ScsiDirection::FromDevice) {
      size_t n = std::min(reply_.size(), data.size());
      std::copy_n(reply_.begin(), n, data.begin());
      outcome.transferred = static_cast<u32>(n);
      outcome.status = block[1] == 0x02 ? 0 : 2;
    }
    return outcome;
  }

 private:
  std::vector<uint8_t> reply_;
};

int setUp() {
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  installDirectClock(std::make_shared<testing::FakeDirectClock>());
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int ready = setUp();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t *body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 3) {
    case 0: {
      // Chunks of up to 255 bytes; a length byte of 0xFF stands for a whole answer of 1026 bytes.
      std::deque<std::vector<uint8_t>> replies;
      for (size_t pos = 0; pos < length && replies.size() < 64;) {
        size_t n = body[pos] == 0xFF ? VMUsbDirect::kMaxAnswer : body[pos];
        ++pos;
        std::vector<uint8_t> chunk(n, 0);
        for (size_t i = 0; i < n && pos + i < length; ++i) chunk[i] = body[pos + i];
        pos += std::min(n, length - pos);
        replies.push_back(std::move(chunk));
      }
      VMUsbDirect::setBackendFactory([replies] { return std::make_unique<ReplayBackend>(replies); });
      VMUsbDirect &usb = VMUsbDirect::sharedInstance();
      std::vector<std::string> names;
      unsigned long handle = 0;
      if (usb.listNames(names) == DirectStatus::Ok && !names.empty() &&
          usb.connect(names[0], handle) == DirectStatus::Ok) {
        std::vector<u8> answer;
        u16 sw = 0;
        const u8 command[5] = {0x80, 0x30, 0x00, 0x00, 0x00};
        if (usb.sendCommand(handle, command, answer, sw) == DirectStatus::Ok) keyTypeOfTokenInfo(answer);
        usb.disconnect(handle);
      }
      break;
    }
    case 1: {
      ReplayScsi device(body, length);
      u8 answer[256];
      u32 received = 0;
      if (massReceive(device, threadTag(), answer, received, 1000) == 0x9000)
        keyTypeOfTokenInfo(std::span<const u8>(answer, received));
      break;
    }
    default:
      mountPointsOf(std::string(reinterpret_cast<const char *>(body), length), "/dev/sr0");
      break;
  }
  return 0;
}
