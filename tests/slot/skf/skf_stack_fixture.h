// The SKF layer over the real slot stack in this process: slot library, Fat family, device layer, HID
// transport, virtual bus and the emulated Fat token (fake clock). The product configuration keeps the Fat
// application mode 0 with the "qtv_app_" prefix.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "slot/skf/skf_api.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_handles.h"
#include "slot/skf/skf_hooks.h"
#include "tests/slot/lib/slot_fat_fixture.h"

namespace talv::skf_testing {

namespace fc = sim::fatcard;

class SkfStackTest : public talv::slot_testing::SlotFatStackTest {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    BlkPlatParamTag &cfg = PlatConfig();
    cfg.fatAppMode = 0;
    std::snprintf(cfg.appName, sizeof cfg.appName, "%s", "BankApp");
    std::snprintf(cfg.appPrefix, sizeof cfg.appPrefix, "%s", "qtv_app_");
  }
  void TearDown() override {
    qe::skf::SkfGlobalRelease();
    qe::skf::SetSkfHooksForTesting(nullptr);
    SlotFatStackTest::TearDown();
  }
  // Plugs the ready token with the user PIN "123456" and waits until the slot layer lists it.
  void PlugReadyToken(uint8_t port = 4) {
    PlugFatToken(port);
    SetUserPin("123456");
  }
  // Starts the SKF state and waits until `count` tokens are listed.
  void StartSkf(size_t count = 1) {
    ASSERT_EQ(qe::skf::SkfGlobalInit(), 0u);
    ASSERT_EQ(WaitListed(count).size(), count);
  }
  // The ready token plugged and connected, the configured application open and the user logged in.
  void OpenReadyApplication(DEVHANDLE *dev, HAPPLICATION *app) {
    PlugReadyToken();
    StartSkf();
    ASSERT_EQ(SKF_ConnectDev(Text("QETOKEN00000001"), dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(*dev, Text("BankApp"), app), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(*app, USER_TYPE, Text("123456"), &retry), SAR_OK);
  }
  static char *Text(const std::string &s) { return const_cast<char *>(s.c_str()); }
};

}  // namespace talv::skf_testing
