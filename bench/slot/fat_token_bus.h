// The slot stack over the virtual bus with emulated Fat tokens, for the slot benchmarks: the product
// configuration is the shipped one with a device table of its own.
#pragma once

#include <fstream>
#include <memory>
#include <vector>

#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "slot/lib/slot_function_list.h"
#include "slot/lib/slot_hooks.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/fat/emulated_card.h"
#include "tests/support/virtual_bus_folder.h"
#include "token/fat/fat_platform_seam.h"

namespace talv::slot_bench {

namespace fc = sim::fatcard;

inline BlkPlatParamTag g_config;
inline u32 BenchConfig(void **record) {
  *record = &g_config;
  return 0;
}

class FatTokenBus {
 public:
  explicit FatTokenBus(int tokens, const BlkCustFunSlotTag *slotHooks = nullptr) : slotHooks_(slotHooks) {
    folder_.Serve(host_, "slotbench", nullptr);
    const std::string keys = folder_.FactoryKeys();
    for (int i = 0; i < tokens; ++i) {
      fc::CardState state = fc::testing::sharedReady();
      state.serial = talv::fat_testing::UniqueSerial();
      if (i == 0) std::ofstream(keys) << fc::factoryPublicKeys(state);
      // The user PIN "123456", keyed to the token's own serial.
      state.pins.at(fc::pinref::User).key = fc::pinKey("123456", state.serial);
      cards_.push_back(std::make_shared<fc::FatCard>(std::move(state)));
      auto device = fc::makeFatTokenDevice(cards_.back(), "hid", nullptr);
      device->descriptor.ports = {static_cast<uint8_t>(i + 1)};
      host_.Plug(std::move(*device));
    }
    void *shipped = nullptr;
    gc_blkCustFunCommon.GetProductConfigCfg(&shipped);
    g_config = *static_cast<BlkPlatParamTag *>(shipped);
    g_config.driverConfig = talv::testing::HidConfig(talv::testing::UniqueConfigId(), {0x3C71D080});
    common_ = gc_blkCustFunCommon;
    common_.GetProductConfigCfg = BenchConfig;
    qe::slot::SetHookTablesForTesting(&common_, slotHooks_);
    qe::fat::SetProductConfigSource(talv::fat_testing::ProductConfig);
  }
  // Another family list filler in place of the shipped Fat family (for one that counts calls).
  void UseFamily(u32 (*fill)(BlkTokenFunListTag *)) {
    common_.PlatformFatTokenGetFunList = fill;
    qe::slot::SetHookTablesForTesting(&common_, slotHooks_);
  }
  ~FatTokenBus() {
    qe::fat::SetProductConfigSource(nullptr);
    qe::slot::SetHookTablesForTesting(nullptr, nullptr);
    host_.Shutdown();
  }
  fc::FatCard &Card(size_t i) { return *cards_.at(i); }

 private:
  const BlkCustFunSlotTag *slotHooks_;
  std::vector<std::shared_ptr<fc::FatCard>> cards_;
  talv::testing::VirtualBusFolder folder_;
  talv::usbhost::UsbHost host_;
  BlkCustFunCommonTag common_{};
};

}  // namespace talv::slot_bench
