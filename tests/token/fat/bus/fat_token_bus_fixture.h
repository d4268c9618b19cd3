// A Fat token on the virtual bus, driven through the family's function list the way the slot layer drives
// it: the device layer lists the token as slot 1, commands travel as HID feature reports to the emulator,
// and wrapped commands go in secure messaging mode 4 agreed with the emulator's own keys.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "common/runtime/lib_init.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/fat/emulated_card.h"
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/driver/drv_api.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_token.h"
#include "token/funclist/cust_fun_common.h"

namespace talv::fat_testing {

class FatTokenBusTest : public talv::testing::VirtualBusTest {
 protected:
  static constexpr u32 kSlot = 1;

  void SetUp() override {
    VirtualBusTest::SetUp();
    QeCommonLibInit();
    qe::fat::SetProductConfigSource(ProductConfig);
    keys_ = folder_ + "/factory_keys";
    setenv("TALV_FACTORY_KEYS", keys_.c_str(), 1);
    config_ = talv::testing::HidConfig(talv::testing::UniqueConfigId(), {0x3C71D080});
  }
  void TearDown() override {
    if (list_.Disconnect != nullptr) list_.Disconnect(kSlot);
    DrvFinal();
    qe::fat::SetProductConfigSource(nullptr);
    QeCommonLibRelease();
    unsetenv("TALV_FACTORY_KEYS");
    VirtualBusTest::TearDown();
  }

  // Plugs a token made from state (with a serial of its own), starts the device layer and fills the list.
  void Plug(fc::CardState state) {
    PlugToken(std::move(state));
    Start();
  }
  // Only the token on the bus: a test that forks starts the device layer after the fork, in each process.
  void PlugToken(fc::CardState state) {
    state.serial = UniqueSerial();
    // The PINs' key material depends on the serial: derived again for the new one.
    state.defaultUserKey = fc::pinKey("12345678", state.serial);
    state.defaultAdminKey = fc::pinKey("admin12345678", state.serial);
    fc::PinRecord &user = state.pins[1];
    user.key = user.state & 1 ? fc::pinKey("123456", state.serial) : state.defaultUserKey;
    state.pins[3].key = state.defaultAdminKey;
    std::ofstream(keys_) << fc::factoryPublicKeys(state);
    card_ = std::make_shared<fc::FatCard>(std::move(state));
    card_->button().setMode(fc::Button::Mode::Manual);
    std::string error;
    auto device = fc::makeFatTokenDevice(card_, "hid", &error);
    ASSERT_TRUE(device) << error;
    device->descriptor.ports = {1, 4};
    host_.Plug(std::move(*device));
  }
  void Start() {
    ASSERT_EQ(DrvInit(&config_), 0u);
    ASSERT_TRUE(Arrived());
    std::memset(&list_, 0, sizeof list_);
    list_.size = kTokenFunListSize;
    list_.version = kTokenFunListVersion;
    ASSERT_EQ(gc_blkCustFunCommon.PlatformFatTokenGetFunList(&list_), 0u);
  }
  void PlugReady() { Plug(fc::testing::sharedReady()); }
  void PlugBlank() { Plug(fc::testing::sharedBlank()); }

  static bool Arrived() {
    for (int i = 0; i < 2000; ++i) {
      u32 r[32], a[32], nr = 32, na = 32;
      if (DrvDetectChange(r, &nr, a, &na) != 0) return false;
      if (na == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  u32 Connect() {
    u8 head[16];
    BlkTokenConnectInfoTag info{};
    return list_.Connect(kSlot, head, &info);
  }

  // The user PIN as the slot layer hands it on: transformed by the family.
  fc::Bytes Transformed(const std::string &pin) {
    u32 type = 1;
    u8 out[64];
    u32 len = sizeof out;
    EXPECT_EQ(list_.PinExtConvert(kSlot, &type, reinterpret_cast<const u8 *>(pin.data()), static_cast<u32>(pin.size()),
                                  out, &len),
              0u);
    return fc::Bytes(out, out + len);
  }
  u32 Verify(const std::string &pin, u32 type = 1) {
    fc::Bytes k = Transformed(pin);
    return list_.VerifyPin(kSlot, 0, type, k.data(), static_cast<u32>(k.size()));
  }

  u32 UserPinRemaining() {
    u32 remaining = 0xFF;
    EXPECT_EQ(list_.GetPinInfo(kSlot, 0, 1, nullptr, &remaining, nullptr), 0u);
    return remaining;
  }

  // Commands the card saw since the log was cleared, by their first bytes (wrapped ones as unwrapped).
  size_t Seen(const fc::Bytes &prefix = {}) {
    auto lock = card_->lock();
    return card_->engine().count(prefix);
  }
  void ClearLog() {
    auto lock = card_->lock();
    card_->engine().clearLog();
  }

  BlkDriverConfigTag config_{};
  std::string keys_;
  std::shared_ptr<fc::FatCard> card_;
  BlkTokenFunListTag list_{};
};

}  // namespace talv::fat_testing
