// The device layer's own costs: a whole start and stop against a bus of five tokens (every key-library call
// starts and stops the stack), and one APDU round trip over a transport that answers at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/runtime/lib_init.h"
#include "sim/usbhost/framing_adapters.h"
#include "sim/usbhost/scripted_card.h"
#include "sim/usbhost/usb_host.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/driver/sm_card.h"
#include "token/driver/drv_api.h"

namespace {

using namespace talv::usbhost;

class FiveTokenBus {
 public:
  FiveTokenBus() {
    char folder[] = "/tmp/drvbenchXXXXXX";
    folder_ = mkdtemp(folder);
    std::string socket = folder_ + "/bus";
    host_.Listen(socket, nullptr);
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", socket.c_str(), 1);
    for (uint8_t i = 0; i < 5; ++i) {
      auto card = std::make_shared<ScriptedCard>();
      card->AddEcho();
      VirtualDevice device;
      device.descriptor.vendorId = 0x3C71;
      device.descriptor.productId = 0xD080;
      device.descriptor.bus = 1;
      device.descriptor.ports = {uint8_t(i + 1)};
      device.descriptor.interfaces.push_back(HidInterfaceDescriptor(0));
      device.interfaces.push_back(MakeZOzuvHidInterface(card));
      host_.Plug(std::move(device));
    }
  }
  ~FiveTokenBus() {
    host_.Shutdown();
    std::filesystem::remove_all(folder_);
  }

 private:
  UsbHost host_;
  std::string folder_;
};

void BM_InitDetectFinal(benchmark::State &state) {
  FiveTokenBus bus;
  QeCommonLibInit();
  BlkDriverConfigTag cfg = talv::testing::HidConfig(static_cast<u32>(getpid()), {0x3C71D080});
  u64 found = 0;
  for (auto _ : state) {
    if (DrvInit(&cfg) != 0) state.SkipWithError("DrvInit failed");
    u32 removed[32], added[32];
    // The hot-plug thread announces the bus shortly after the start.
    for (u32 seen = 0, i = 0; seen < 5 && i < 10000; ++i) {
      u32 nr = 32, na = 32;
      DrvDetectChange(removed, &nr, added, &na);
      seen += na;
      found += na;
      if (seen < 5) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    DrvFinal();
  }
  state.counters["devices"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  QeCommonLibRelease();
}
BENCHMARK(BM_InitDetectFinal)->Unit(benchmark::kMillisecond);

// One token on a transport that answers at once: the card side echoes every inner command reversed. Plain
// commands (mode 0) measure the layer's own overhead; wrapped ones add the session cipher on both sides and
// the card side's OpenSSL work, the agreement only on the first round.
void ApduRoundTrip(benchmark::State &state, u32 mode, bool agreeEachTime = false) {
  auto &t = talv::testing::ScriptedTransport::Get();
  t.Install();
  QeCommonLibInit();
  talv::testing::SmCard card;
  std::string keys = "/tmp/drvbench-keys-" + std::to_string(getpid());
  card.WriteFactoryKeys(keys);
  setenv("TALV_FACTORY_KEYS", keys.c_str(), 1);
  BlkDriverConfigTag cfg = talv::testing::HidConfig(static_cast<u32>(getpid()) + mode + 1);
  DrvInit(&cfg);
  t.Plug("vid_3c71&pid_d080");
  u32 r[32], a[32], nr = 32, na = 32;
  DrvDetectChange(r, &nr, a, &na);
  t.responder = [&](const talv::testing::Bytes &c) {
    return mode == 0 ? talv::testing::ScriptedTransport::Reply{{0x01}, 0} : card(c);
  };
  std::vector<u8> apdu(static_cast<size_t>(state.range(0)), 0x5A);
  apdu[4] = 0x00;
  u8 resp[4112];
  for (auto _ : state) {
    t.sent.clear();
    if (agreeEachTime) g_blkDrvGlobal.slots[0].sm.flags = 0;
    u32 len = 0;
    if (DrvSendApduEx(1, mode, apdu.data(), static_cast<u32>(apdu.size()), resp, sizeof resp, &len) != 0)
      state.SkipWithError("exchange failed");
  }
  DrvFinal();
  talv::testing::ScriptedTransport::Uninstall();
  unsetenv("TALV_FACTORY_KEYS");
  std::filesystem::remove(keys);
  QeCommonLibRelease();
}
void BM_PlainApdu(benchmark::State &state) { ApduRoundTrip(state, 0); }
void BM_WrappedApduMode4(benchmark::State &state) { ApduRoundTrip(state, 4); }
void BM_WrappedApduMode3(benchmark::State &state) { ApduRoundTrip(state, 3); }
// A new SM2 agreement (both sides) before every command.
void BM_AgreementMode4(benchmark::State &state) { ApduRoundTrip(state, 4, true); }
BENCHMARK(BM_PlainApdu)->Arg(8)->Arg(4000);
BENCHMARK(BM_WrappedApduMode4)->Arg(8)->Arg(4000);
BENCHMARK(BM_WrappedApduMode3)->Arg(8)->Arg(4000);
BENCHMARK(BM_AgreementMode4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
