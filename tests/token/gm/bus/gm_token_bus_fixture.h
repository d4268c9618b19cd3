// A GM token on the virtual bus driven through the family's function list, the way the slot layer drives
// it: the emulated token is plugged with a serial and device serial text of its own (so its shared block is
// its own), the device layer lists it as slot 1, and the family reads a product configuration the test
// owns. A test that forks plugs the token first and starts the device layer in each process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sim/fatcard/token_factory.h"
#include "sim/gmcard/usb/gm_usb_token.h"
#include "token/shared/product_config.h"
#include "tests/token/common/family_bus_fixture.h"
#include "tests/token/gm/bus/gm_bus_fixture.h"
#include "token/driver/drv_api.h"
#include "token/common/token_records.h"
#include "token/funclist/connect_info.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_token.h"

namespace talv::gm_testing {

namespace gc = sim::gmcard;
using Bytes = std::vector<u8>;

class GmTokenBusTest : public talv::testing::FamilyBusTest<gc::GmCard> {
 protected:
  static constexpr const char *kApp = "TALVAPP";
  static constexpr const char *kUserPin = "123456";
  static constexpr const char *kAdminPin = "87654321";

  GmTokenBusTest() : FamilyBusTest(0x3C71C101) {}

  void SetUp() override {
    FamilyBusTest::SetUp();
    cfg_ = BlkPlatParamTag{};
    cfg_.productCode = 0x47;
    std::memcpy(cfg_.defaultUserPin, kUserPin, 6);
    cfg_.defaultUserPinLen = 6;
    std::memcpy(cfg_.defaultAdminPin, kAdminPin, 8);
    cfg_.defaultAdminPinLen = 8;
    cfg_.userPinMin = 6, cfg_.userPinMax = 16, cfg_.adminPinMin = 6, cfg_.adminPinMax = 16;
    cfg_.labelMin = 1, cfg_.labelMax = 32;
    std::strcpy(cfg_.defaultLabel, "TALV GM Token");
    std::strcpy(cfg_.appName, kApp);
    cfg_.gmDefaultAppFlag = 1;
    cfg_.pinCacheType = 2;
    qe::gm::SetProductConfigForTesting(&cfg_);
  }
  void TearDown() override {
    DisconnectFamily();
    for (u32 id : {DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG, DRV_PARAM_GM_CONTEXT}) DrvSet(kSlot, id, nullptr, 0);
    FamilyBusTest::TearDown();
    qe::gm::SetProductConfigForTesting(nullptr);
  }

  // Plugs a token made from state and starts the device layer and the list.
  void Plug(gc::GmCardState state) {
    PlugToken(std::move(state));
    Start();
  }
  void PlugToken(gc::GmCardState state) {
    static u32 next = 1;
    const u32 n = next++;
    state.sm.serial = {0x47, 0x4D, static_cast<u8>(getpid() >> 8), static_cast<u8>(getpid()), 0, 0, 0,
                       static_cast<u8>(n)};
    // The shared block is named after the device serial text: one per plugged token.
    state.serialText = "GM" + std::to_string(getpid()) + "T" + std::to_string(n);
    std::ofstream(keys_) << sim::fatcard::factoryPublicKeys(state.sm);
    PlugCard(std::make_shared<gc::GmCard>(std::move(state)), gc::makeGmTokenDevice, 5);
  }
  void Start() { StartFamily(GMTokenGetFunList); }
  void PlugReady() { Plug(SharedReady()); }
  // The ready token connected, with the user PIN verified.
  void PlugReadyAndLogIn() {
    PlugReady();
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify(kUserPin), 0u);
  }

  BlkGMTokenMngInfoTag *Context() {
    BlkGMTokenMngInfoTag *ctx = nullptr;
    EXPECT_EQ(gmGetInfo(kSlot, &ctx), 0u);
    return ctx;
  }

  u32 Verify(const std::string &pin, u32 app = 0, u32 type = 1) {
    return list_.VerifyPin(kSlot, app, type, reinterpret_cast<const u8 *>(pin.data()), static_cast<u32>(pin.size()));
  }
  u32 Remaining(u32 app = 0) {
    u32 remaining = 0xFF;
    EXPECT_EQ(list_.GetPinInfo(kSlot, app, 1, nullptr, &remaining, nullptr), 0u);
    return remaining;
  }
  u32 CardRemaining(u32 type = 1) {
    auto lock = card_->lock();
    gc::GmApp *a = card_->state().appByName(kApp);
    return a == nullptr ? 0xFF : (type == 1 ? a->user : a->admin).remaining;
  }

  // The logged commands' first two bytes, for failure messages.
  std::string Log() {
    auto lock = card_->lock();
    std::string out;
    char b[8];
    for (const auto &c : card_->engine().log()) {
      std::snprintf(b, sizeof b, "%02X%02X ", c.command.size() > 0 ? c.command[0] : 0, c.command.size() > 1 ? c.command[1] : 0);
      out += b;
    }
    return out;
  }

  BlkPlatParamTag cfg_{};
};

}  // namespace talv::gm_testing
