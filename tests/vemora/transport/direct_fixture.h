// Fixtures of the direct transports' tests: the emulator host serving the virtual bus in this process with
// the library's USB transport pointed at it, a fake sysfs tree and a fake SCSI access whose devices wrap
// token emulators, and a clock whose sleeps only move its own time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/usb_backend.h"
#include "sim/usbhost/usb_host.h"
#include "sim/vemora/emulated_token.h"
#include "sim/vemora/scripted_token.h"
#include "sim/vemora/usb/vemora_usb_token.h"
#include "tests/vemora/transport/direct_fakes.h"
#include "vemora/transport/direct/direct_clock.h"
#include "vemora/transport/scsi/scsi_device.h"
#include "vemora/transport/usb/usb_direct.h"

namespace vemora::testing {

using Bytes = std::vector<uint8_t>;
using talv::sim::vemora::EmulatedToken;
using talv::sim::vemora::EmulatedTokenConfig;
using talv::sim::vemora::MonitoredToken;
using talv::sim::vemora::ScriptedToken;
using talv::sim::vemora::VemoraBulkInterface;

constexpr char kCorporateSerial[] = "VM0000912345678A";
constexpr char kPersonalSerial[] = "VM0000012345678B";
// The token-information command whose answer carries the serial number.
const Bytes kTokenInfo = {0x80, 0x30, 0x00, 0x00, 0x00};

// Emulated tokens are costly to make (RSA keys); one per serial serves every test of a program.
inline std::shared_ptr<EmulatedToken> plainToken(const std::string &serial) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<EmulatedToken>> tokens;
  std::lock_guard lock(mutex);
  auto &token = tokens[serial];
  if (!token) {
    EmulatedTokenConfig config;
    config.serial = serial;
    config.secureMessaging = false;
    token = std::make_shared<EmulatedToken>(config);
  }
  return token;
}

// The emulator host on a socket of its own, the USB transport's backend pointed at it, the SCSI transport
// given the fake access and sysfs tree, and the fake clock installed.
class DirectTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemora-bus-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    std::string error;
    ASSERT_TRUE(host_.Listen(folder_ + "/bus", &error)) << error;
    std::string socket = folder_ + "/bus";
    VMUsbDirect::setBackendFactory([socket] { return talv::usb::CreateVirtualBusBackend(socket); });
    VMScsiDevice::setAccessFactory([this] { return access_; });
    setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
    setenv("VEMO_MONITOR_PROGRAM", (folder_ + "/no-monitor").c_str(), 1);
    setenv("VEMO_SCSI_SYSFS_ROOT", sysfs_.root().c_str(), 1);
    setenv("VEMO_DIRECT_EXCHANGE_LIMIT_MS", "2000", 1);
    setenv("VEMO_DIRECT_POLL_INTERVAL_MS", "10", 1);
    installDirectClock(clock_);
  }
  void TearDown() override {
    std::vector<std::string> names;
    VMUsbDirect::sharedInstance().listNames(names);  // closes what a test left connected
    VMUsbDirect::setBackendFactory(nullptr);
    VMScsiDevice::setAccessFactory(nullptr);
    installDirectClock(nullptr);
    host_.Shutdown();
    std::filesystem::remove_all(folder_);
  }

  std::shared_ptr<VemoraBulkInterface> plugUsb(std::shared_ptr<MonitoredToken> token) {
    auto interface = std::make_shared<VemoraBulkInterface>(std::move(token));
    sessions_.push_back(host_.Plug(talv::sim::vemora::makeVemoraUsbDevice(interface)));
    return interface;
  }
  // A token on SCSI only: listed in sysfs and opened through the fake access.
  void plugScsi(const std::string &generic, std::shared_ptr<MonitoredToken> token, const std::string &block = "sr0") {
    sysfs_.addDevice(generic, 5, "ZIRIRAVO", block);
    access_->devices[generic].token = std::move(token);
  }

  talv::usbhost::UsbHost host_;
  std::string folder_;
  std::vector<uint64_t> sessions_;
  FakeSysfs sysfs_;
  std::shared_ptr<FakeScsiAccess> access_ = std::make_shared<FakeScsiAccess>();
  std::shared_ptr<FakeDirectClock> clock_ = std::make_shared<FakeDirectClock>();
};

}  // namespace vemora::testing
