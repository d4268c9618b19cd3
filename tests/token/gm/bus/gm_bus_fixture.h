// A GM token on the virtual bus, driven through the command builders the way the family's operations drive
// it: the device layer lists the token as slot 1, commands travel as 64-byte HID reports to the emulator,
// and wrapped commands go in secure messaging mode 4 agreed with the emulator's own keys.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <memory>

#include "sim/fatcard/token_factory.h"
#include "sim/gmcard/usb/gm_usb_token.h"
#include "tests/token/common/family_bus_fixture.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_result.h"
#include "tests/token/gm/canned_card.h"

namespace talv::gm_testing {

namespace gc = sim::gmcard;
namespace crypto = sim::fatcard::crypto;
using Bytes = std::vector<u8>;

// Generating SM2 keys is cheap, but one factory key per test binary keeps the settings file stable.
inline const gc::GmCardState &SharedReady() {
  static const gc::GmCardState state = gc::readyGmToken();
  return state;
}

class GmBusTest : public talv::testing::FamilyBusTest<gc::GmCard> {
 protected:
  static constexpr const char *kApp = "TALVAPP";

  GmBusTest() : FamilyBusTest(0x3C71C101) {}

  void SetUp() override {
    FamilyBusTest::SetUp();
    qe::gm::SetAppIdResolver(AppIds);
    Plug(SharedReady());
  }
  void TearDown() override {
    qe::gm::SetAppIdResolver(nullptr);
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
    FamilyBusTest::TearDown();
  }

  void Plug(gc::GmCardState state) {
    static u32 next = 1;
    state.sm.serial = {0x47, 0x4D, static_cast<u8>(getpid() >> 8), static_cast<u8>(getpid()), 0, 0, 0,
                       static_cast<u8>(next++)};
    std::ofstream(keys_) << sim::fatcard::factoryPublicKeys(state.sm);
    ASSERT_NO_FATAL_FAILURE(PlugCard(std::make_shared<gc::GmCard>(std::move(state)), gc::makeGmTokenDevice, 5));
    ASSERT_EQ(DrvInit(&config_), 0u);
    ASSERT_TRUE(Arrived());
    u32 type = 0, len = sizeof type;
    ASSERT_EQ(DrvGet(kSlot, DRV_PARAM_TOKEN_TYPE, &type, &len), 0u);
    ASSERT_EQ(type, u32{TOKEN_TYPE_GM});
  }

  // Application index 0 is the application this test opened.
  static u16 &OpenedApp() {
    static u16 id = 0;
    return id;
  }
  static u32 AppIds(u32, u32 appIndex, u16 *id) {
    if (appIndex != 0 || OpenedApp() == 0) return 0xE0603107;
    *id = OpenedApp();
    return 0;
  }

  u16 OpenApp(const char *name = kApp) {
    BlkGMAppOpenTag open{};
    EXPECT_EQ(GMCosAppOpen(kSlot, name, static_cast<u32>(strlen(name)), &open), 0u);
    u16 id = 0;
    std::memcpy(&id, open.bytes + 8, 2);
    OpenedApp() = id;
    return id;
  }

  // PIN verification as the family's operations do it: the hook builds the APDU, GMCosTransmitSm sends it.
  u32 Verify(u32 type, const std::string &pin) {
    u8 apdu[4096], answer[64];
    u32 len = 0, answerLen = sizeof answer;
    if (u32 rc = PlatformGMPinGenVerifyApduStd(kSlot, 0, type, reinterpret_cast<const u8 *>(pin.data()),
                                               static_cast<u32>(pin.size()), apdu, &len);
        rc != 0)
      return rc;
    return GMCosTransmitSm(kSlot, 0, 0, apdu, len, answer, &answerLen);
  }
  u32 Change(u32 type, const std::string &oldPin, const std::string &newPin) {
    u8 apdu[4096], answer[64];
    u32 len = 0, answerLen = sizeof answer;
    if (u32 rc = PlatformGMPinGenChangeApduStd(kSlot, 0, type, reinterpret_cast<const u8 *>(oldPin.data()),
                                               static_cast<u32>(oldPin.size()),
                                               reinterpret_cast<const u8 *>(newPin.data()),
                                               static_cast<u32>(newPin.size()), apdu, &len);
        rc != 0)
      return rc;
    return GMCosTransmitSm(kSlot, 0, 0, apdu, len, answer, &answerLen);
  }
  u32 Remaining(u16 app, u32 type) {
    u32 remaining = 0xFF, maximum = 0, isDefault = 0;
    EXPECT_EQ(GMCosGetPinInfo(kSlot, app, type, &remaining, &maximum, &isDefault), 0u);
    return remaining;
  }
  // A container with the user PIN verified.
  u16 Container(const char *name = "Cnt1") {
    const u16 app = OpenApp();
    EXPECT_EQ(Verify(1, "123456"), 0u);
    u16 cnt = 0;
    EXPECT_EQ(GMCosCntCreate(kSlot, app, name, static_cast<u32>(strlen(name)), &cnt), 0u);
    return cnt;
  }

  std::vector<sim::fatcard::LoggedCommand> Log() {
    auto lock = card_->lock();
    return card_->engine().log();
  }
};

}  // namespace talv::gm_testing
