// What every key-library call pays: SlotLibInit, one SlotList and SlotLibFinal, through the Fat family, the
// device layer and the virtual bus, with 0, 1 and 4 emulated Fat tokens plugged.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/runtime/lib_init.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "slot/lib/slot_function_list.h"
#include "slot/lib/slot_hooks.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/fat/emulated_card.h"
#include "token/fat/fat_platform_seam.h"

namespace {

namespace fc = sim::fatcard;

BlkPlatParamTag g_config;
u32 BenchConfig(void **record) {
  *record = &g_config;
  return 0;
}

class FatTokenBus {
 public:
  explicit FatTokenBus(int tokens) {
    char folder[] = "/tmp/slotbenchXXXXXX";
    folder_ = mkdtemp(folder);
    const std::string socket = folder_ + "/bus", keys = folder_ + "/factory_keys";
    host_.Listen(socket, nullptr);
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", socket.c_str(), 1);
    setenv("TALV_FACTORY_KEYS", keys.c_str(), 1);
    for (int i = 0; i < tokens; ++i) {
      fc::CardState state = fc::testing::sharedReady();
      state.serial = talv::fat_testing::UniqueSerial();
      if (i == 0) std::ofstream(keys) << fc::factoryPublicKeys(state);
      auto device = fc::makeFatTokenDevice(std::make_shared<fc::FatCard>(std::move(state)), "hid", nullptr);
      device->descriptor.ports = {static_cast<uint8_t>(i + 1)};
      host_.Plug(std::move(*device));
    }
    void *shipped = nullptr;
    gc_blkCustFunCommon.GetProductConfigCfg(&shipped);
    g_config = *static_cast<BlkPlatParamTag *>(shipped);
    g_config.driverConfig = talv::testing::HidConfig(talv::testing::UniqueConfigId(), {0x3C71D080});
    common_ = gc_blkCustFunCommon;
    common_.GetProductConfigCfg = BenchConfig;
    qe::slot::SetHookTablesForTesting(&common_, nullptr);
    qe::fat::SetProductConfigSource(talv::fat_testing::ProductConfig);
  }
  ~FatTokenBus() {
    qe::fat::SetProductConfigSource(nullptr);
    qe::slot::SetHookTablesForTesting(nullptr, nullptr);
    host_.Shutdown();
    std::filesystem::remove_all(folder_);
  }

 private:
  talv::usbhost::UsbHost host_;
  std::string folder_;
  BlkCustFunCommonTag common_{};
};

void BM_InitListFinal(benchmark::State &state) {
  FatTokenBus bus(static_cast<int>(state.range(0)));
  QeCommonLibInit();  // held across iterations, as a host process of the library would
  u64 listed = 0;
  for (auto _ : state) {
    SlotLibInit();
    u32 ids[32], count = 0;
    SlotList(1, ids, &count);
    listed += count;
    SlotLibFinal();
  }
  QeCommonLibRelease();
  state.counters["tokens_listed"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InitListFinal)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
