// The slot stack with the shipped Fat family over the emulated Fat token (its own crypto in OpenSSL).
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "sim/fatcard/usb/fat_usb_token.h"
#include "tests/slot/lib/slot_stack_fixture.h"
#include "tests/token/fat/emulated_card.h"
#include "token/fat/fat_platform_seam.h"

namespace talv::slot_testing {

namespace fc = sim::fatcard;

class SlotFatStackTest : public SlotStackTest {
 protected:
  void SetUp() override {
    SlotStackTest::SetUp();
    UseShippedFamilies();
    qe::fat::SetProductConfigSource(talv::fat_testing::ProductConfig);
    keys_ = folder_ + "/factory_keys";
    setenv("TALV_FACTORY_KEYS", keys_.c_str(), 1);
  }
  void TearDown() override {
    SlotStackTest::TearDown();
    qe::fat::SetProductConfigSource(nullptr);
    unsetenv("TALV_FACTORY_KEYS");
  }
  // The ready token (initialised, labelled, one container) with a serial of its own, on hub port `port`.
  uint64_t PlugFatToken(uint8_t port = 4) {
    fc::CardState state = fc::testing::sharedReady();
    state.serial = talv::fat_testing::UniqueSerial();
    serial_ = state.serial;
    std::ofstream(keys_) << fc::factoryPublicKeys(state);
    card_ = std::make_shared<fc::FatCard>(std::move(state));
    std::string error;
    auto device = fc::makeFatTokenDevice(card_, "hid", &error);
    EXPECT_TRUE(device) << error;
    device->descriptor.ports = {1, port};
    return host_.Plug(std::move(*device));
  }
  static void RaiseEvent(u32 bits) {
    BlkSlotRecordTag *record = nullptr;
    ASSERT_EQ(SlotTransactionBeginEx(1, 0, &record, 0), 0u);
    EXPECT_EQ(record->funList.SetEvent(1, bits), 0u);
    SlotTransactionEnd(record);
  }

  std::string keys_;
  fc::Bytes serial_;
  std::shared_ptr<fc::FatCard> card_;
};

}  // namespace talv::slot_testing
