// The slot stack over either card family: the shipped Fat family on the emulated Fat token, or the shipped
// GM family on the emulated GM token (each emulator with its own crypto in OpenSSL). The GM family reads the
// test's product configuration, with the emulated token's application as its default application.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "sim/gmcard/usb/gm_usb_token.h"
#include "tests/slot/lib/slot_fat_fixture.h"
#include "token/gm/gm_platform.h"

namespace talv::slot_testing {

namespace gc = sim::gmcard;

enum class Family { Fat, Gm };

inline std::string FamilyName(const ::testing::TestParamInfo<Family> &info) {
  return info.param == Family::Fat ? "Fat" : "Gm";
}

class SlotFamilyStackTest : public SlotFatStackTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    std::strcpy(PlatConfig().appName, "TALVAPP");
    PlatConfig().gmDefaultAppFlag = 1;
    qe::gm::SetProductConfigForTesting(&PlatConfig());
  }
  void TearDown() override {
    SlotFatStackTest::TearDown();
    qe::gm::SetProductConfigForTesting(nullptr);
  }

  bool Gm() const { return GetParam() == Family::Gm; }

  // The family's ready token with identifiers of its own.
  uint64_t PlugToken() { return Gm() ? PlugGmToken() : PlugFatToken(); }
  uint64_t PlugGmToken(uint8_t port = 5) {
    static u32 next = 1;
    gc::GmCardState state = gc::readyGmToken();
    const u32 n = next++;
    state.sm.serial = {0x47, 0x4D, static_cast<u8>(getpid() >> 8), static_cast<u8>(getpid()), 0, 0, 0,
                       static_cast<u8>(n)};
    state.serialText = "GMS" + std::to_string(getpid()) + "T" + std::to_string(n);
    gmSerialText_ = state.serialText;
    std::ofstream(keys_) << sim::fatcard::factoryPublicKeys(state.sm);
    gmCard_ = std::make_shared<gc::GmCard>(std::move(state));
    std::string error;
    auto device = gc::makeGmTokenDevice(gmCard_, "hid", &error);
    EXPECT_TRUE(device) << error;
    device->descriptor.ports = {1, port};
    return host_.Plug(std::move(*device));
  }

  // What the plugged token reports.
  std::string ExpectedLabel() const { return Gm() ? "TALV GM Token" : "TALV Token"; }
  std::string ExpectedMediaId() const { return Gm() ? gmSerialText_ : "TALV0000000000000001"; }

  std::string gmSerialText_;
  std::shared_ptr<gc::GmCard> gmCard_;
};

}  // namespace talv::slot_testing
