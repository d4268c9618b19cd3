// A Fat token on the virtual bus, driven through the family's function list the way the slot layer drives
// it: the device layer lists the token as slot 1, commands travel as HID feature reports to the emulator,
// and wrapped commands go in secure messaging mode 4 agreed with the emulator's own keys.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "sim/fatcard/usb/fat_usb_token.h"
#include "tests/token/common/family_bus_fixture.h"
#include "tests/token/fat/emulated_card.h"
#include "token/driver/drv_api.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_token.h"
#include "token/funclist/cust_fun_common.h"

namespace talv::fat_testing {

class FatTokenBusTest : public talv::testing::FamilyBusTest<fc::FatCard> {
 protected:
  FatTokenBusTest() : FamilyBusTest(0x3C71D080) {}

  void SetUp() override {
    FamilyBusTest::SetUp();
    qe::fat::SetProductConfigSource(ProductConfig);
  }
  void TearDown() override {
    FamilyBusTest::TearDown();
    qe::fat::SetProductConfigSource(nullptr);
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
    auto card = std::make_shared<fc::FatCard>(std::move(state));
    card->button().setMode(fc::Button::Mode::Manual);
    PlugCard(std::move(card), fc::makeFatTokenDevice, 4);
  }
  void Start() { StartFamily(gc_blkCustFunCommon.PlatformFatTokenGetFunList); }
  void PlugReady() { Plug(fc::testing::sharedReady()); }
  // The ready token with the user PIN blocked and unblocking on the button, connected.
  void PlugWithUserPinBlocked() {
    fc::CardState state = fc::testing::sharedReady();
    state.pins[1].remaining = 0;
    Plug(state);
    card_->os().confirm.unblockPin = true;
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify("123456"), 0xE0616983u);
  }
  // Key material of a PIN as the card of this token derives it.
  fc::SecretBytes CardPinKey(const std::string &pin) { return fc::pinKey(pin, card_->state().serial); }
  void PlugBlank() { Plug(fc::testing::sharedBlank()); }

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
};

}  // namespace talv::fat_testing
