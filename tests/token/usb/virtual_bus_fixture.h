// Test fixture: an emulator host serving the virtual bus in this process, the library's virtual backend
// pointed at it, and a fake clock so that busy waits and time-outs cost no real time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/usbhost/framing_adapters.h"
#include "sim/usbhost/scripted_card.h"
#include "sim/usbhost/usb_host.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/support/wait_until.h"
#include "token/usb/usb_device_manager.h"
#include "token/usb/usb_transports.h"

namespace talv::testing {

using talv::usbhost::Bytes;

inline Bytes Hex(const std::string &text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// An interface whose answers a test scripts byte for byte, for answers no well-behaved token would give.
class RawInterface : public talv::usbhost::VirtualInterface {
 public:
  using Status = talv::usbhost::TransferStatus;
  void QueueIn(Bytes answer) {
    std::lock_guard lock(mutex_);
    in_.push_back(std::move(answer));
  }
  std::vector<Bytes> Out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  Status SetFeatureReport(uint8_t, std::span<const uint8_t> report) override { return Take(report); }
  Status GetFeatureReport(uint8_t, uint16_t, Bytes &report) override { return Give(report); }
  Status BulkOut(uint8_t, std::span<const uint8_t> data) override { return Take(data); }
  Status BulkIn(uint8_t, uint32_t, Bytes &data) override { return Give(data); }

 private:
  Status Take(std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    out_.emplace_back(data.begin(), data.end());
    return Status::Ok;
  }
  Status Give(Bytes &data) {
    std::lock_guard lock(mutex_);
    if (in_.empty()) return Status::Timeout;
    data = std::move(in_.front());
    in_.pop_front();
    return Status::Ok;
  }
  mutable std::mutex mutex_;
  std::deque<Bytes> in_;
  std::vector<Bytes> out_;
};

class VirtualBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vbusXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    socket_ = folder_ + "/bus";
    std::string error;
    ASSERT_TRUE(host_.Listen(socket_, &error)) << error;
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", socket_.c_str(), 1);
    QeUsb::SetDriverConfig(Config());
  }
  void TearDown() override {
    DrvHidFinal();
    DrvPcscFinal();
    DrvScsiFinal();
    host_.Shutdown();
    unsetenv("ORVESSA_USB_BACKEND");
    unsetenv("ORVESSA_VUSB_SOCKET");
    std::filesystem::remove_all(folder_);
  }

  // Back to an empty bus with no transport started (for tables of cases in one test).
  void ResetBus() {
    DrvHidFinal();
    DrvPcscFinal();
    DrvScsiFinal();
    for (const auto &d : host_.Devices()) host_.Pull(d.session);
    host_.ClearFaults();
    host_.ClearLog();
  }

  // Every transport enabled, every device of VID 3C71 taken.
  static BlkDriverConfigTag Config(u32 flags = 7) {
    BlkDriverConfigTag cfg{};
    cfg.transportFlags = flags;
    for (auto &list : cfg.include) list = BlkVidPidTag{1, {0x3C71FFFF}};
    return cfg;
  }

  // A token with the given interfaces (each a descriptor and an implementation).
  uint64_t Plug(std::vector<std::pair<talv::usbhost::InterfaceDescriptor, std::shared_ptr<talv::usbhost::VirtualInterface>>> interfaces,
                uint16_t pid = 0xD080, std::vector<uint8_t> ports = {1, 4}) {
    talv::usbhost::VirtualDevice device;
    device.descriptor.vendorId = 0x3C71;
    device.descriptor.productId = pid;
    device.descriptor.bus = 1;
    device.descriptor.ports = ports;
    for (auto &[d, i] : interfaces) {
      device.descriptor.interfaces.push_back(d);
      device.interfaces.push_back(i);
    }
    return host_.Plug(std::move(device));
  }

  // Paths of the devices of one class the transports would list.
  std::vector<std::string> Listed(u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *)) {
    std::vector<std::string> paths;
    list([](const char *, u32, u32) -> u32 { return 0; },
         [](const char *path, const char *, u32, u32, void *context) -> u32 {
           static_cast<std::vector<std::string> *>(context)->push_back(path);
           return 0;
         },
         &paths);
    return paths;
  }

  // Hot-plug events arrive on the backend's thread: waits (bounded) until the listing shows `count` devices.
  bool WaitForListed(u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *), size_t count) {
    return waitUntil([&] { return Listed(list).size() == count; });
  }

  // Connects to the single device the transport lists.
  u64 Connect(u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *),
              u32 (*connect)(const char *, u32, u64 *), u32 tokenType) {
    auto paths = Listed(list);
    EXPECT_EQ(paths.size(), 1u);
    u64 handle = 0;
    if (paths.size() == 1) {
      EXPECT_EQ(connect(paths[0].c_str(), tokenType, &handle), 0u);
    }
    return handle;
  }

  qe::testing::FakeClock clock_;
  qe::ScopedClock scopedClock_{clock_};
  talv::usbhost::UsbHost host_;
  std::string folder_, socket_;
};

}  // namespace talv::testing
