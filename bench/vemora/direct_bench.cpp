// One APDU round trip over each direct transport, against the token emulator: over USB through the
// transport's bulk-only framing, the virtual bus backend, its socket and the emulator host; over SCSI
// through the transport's vendor commands and a fake executor in front of the emulator (the SG_IO call
// itself is the kernel's). Counter: APDUs the token received per iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "sim/usbhost/usb_host.h"
#include "sim/vemora/emulated_token.h"
#include "sim/vemora/usb/vemora_usb_token.h"
#include "tests/vemora/transport/direct_fakes.h"
#include "vemora/transport/scsi/scsi_device.h"
#include "vemora/transport/usb/usb_direct.h"

namespace {

using namespace vemora;
using talv::sim::vemora::EmulatedToken;
using talv::sim::vemora::EmulatedTokenConfig;

// Both benchmarks send this same command, so a difference between their times comes from the
// transport path.
const std::vector<u8> kTokenInfo = {0x80, 0x30, 0x00, 0x00, 0x00};

// With secure messaging off, the round trip carries the plain command and no channel cryptography
// adds to the time.
std::shared_ptr<EmulatedToken> plainToken() {
  EmulatedTokenConfig config;
  config.secureMessaging = false;
  return std::make_shared<EmulatedToken>(config);
}

// mkdtemp fills in the X characters inside pattern and returns a pointer into it; the returned
// string copies the text before pattern goes away.
std::string tempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vemora-direct-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

void UsbRoundTrip(benchmark::State &state) {
  std::string folder = tempFolder();
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  talv::usbhost::UsbHost host;
  std::string error;
  if (!host.Listen(folder + "/bus", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto token = plainToken();
  host.Plug(talv::sim::vemora::makeVemoraUsbDevice(std::make_shared<talv::sim::vemora::VemoraBulkInterface>(token)));
  std::string socket = folder + "/bus";
  // The factory is kept in static state and called later, so it holds its own copy of the socket
  // path.
  VMUsbDirect::setBackendFactory([socket] { return talv::usb::CreateVirtualBusBackend(socket); });
  VMUsbDirect &usb = VMUsbDirect::sharedInstance();
  std::vector<std::string> names;
  unsigned long handle = 0;
  // The order of the tests matters: names[0] is read only once the list is known to have an entry.
  if (usb.listNames(names) != DirectStatus::Ok || names.empty() || usb.connect(names[0], handle) != DirectStatus::Ok) {
    state.SkipWithError("no token on the bus");
    return;
  }
  // Dropping what listing and connecting logged leaves just the timed commands for the counter,
  // which is read before disconnect for the same reason.
  token->clearLog();
  std::vector<u8> data;
  u16 sw = 0;
  for (auto _ : state) {
    if (usb.sendCommand(handle, kTokenInfo, data, sw) != DirectStatus::Ok || sw != 0x9000) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.counters["apdus"] = benchmark::Counter(double(token->receivedHeaders().size()), benchmark::Counter::kAvgIterations);
  usb.disconnect(handle);
  usb.listNames(names);
  // The shared instance outlives this benchmark, so the factory naming this socket is removed
  // before the host stops and the folder is deleted.
  VMUsbDirect::setBackendFactory(nullptr);
  host.Shutdown();
  std::filesystem::remove_all(folder);
}
BENCHMARK(UsbRoundTrip)->Unit(benchmark::kMicrosecond);

void ScsiRoundTrip(benchmark::State &state) {
  testing::FakeSysfs sysfs;
  sysfs.addDevice("sg0", 5, "ZIRIRAVO", "sr0");
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  setenv("VEMO_SCSI_SYSFS_ROOT", sysfs.root().c_str(), 1);
  auto access = std::make_shared<testing::FakeScsiAccess>();
  auto token = plainToken();
  // The key must equal the device name added to the fake sysfs above, since that name ties the
  // found device to this token.
  access->devices["sg0"].token = token;
  // The lambda shares ownership of the fake access object, which therefore lives at least until
  // the factory is reset at the end.
  VMScsiDevice::setAccessFactory([access] { return access; });
  {
    // The inner scope destroys the device object before the factory is reset.
    VMScsiDevice devices;
    int count = 0;
    if (devices.searchDevices(count) != DirectStatus::Ok || count != 1) {
      // There is no return here, so the factory reset below runs after a failed search too.
      state.SkipWithError("no token found");
    } else {
      token->clearLog();
      std::vector<u8> answer;
      for (auto _ : state) {
        if (devices.transmit(1, kTokenInfo, answer) != DirectStatus::Ok) {
          state.SkipWithError("exchange failed");
          break;
        }
      }
      state.counters["apdus"] =
          benchmark::Counter(double(token->receivedHeaders().size()), benchmark::Counter::kAvgIterations);
    }
  }
  VMScsiDevice::setAccessFactory(nullptr);
}
BENCHMARK(ScsiRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
