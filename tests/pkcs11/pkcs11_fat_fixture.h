// The back end over the real stack: slot library, Fat family, device layer, HID transport, virtual bus and
// the emulated Fat token (its own crypto in OpenSSL). SetUp plugs the ready token (label "TALV Token", user
// PIN 123456, one container with a signature key pair and its certificate), initialises the back end and
// waits until the token is listed in slot 1. Tests change the back end's hooks through Hooks() + Install().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pklib_api.h"
#include "tests/slot/lib/slot_fat_fixture.h"

namespace talv::pkcs11_testing {

namespace fc = sim::fatcard;

class Pkcs11FatTest : public talv::slot_testing::SlotFatStackTest {
 protected:
  static constexpr u32 kSlot = 1;

  void SetUp() override {
    SlotFatStackTest::SetUp();
    PlatConfig().pinCacheType = 1;
    PlatConfig().pinCacheLifetime = 0;
    hooks_ = gc_blkCustFunPkcs;
    InstallHooks();
    BeforePlug();
    if (plugOnSetUp_) {
      PlugFatToken();
      SetUserPin("123456");
    }
    ASSERT_EQ(PKLib_Initialize(), 0u);
    if (plugOnSetUp_) {
      ASSERT_EQ(WaitSlots(1), 1u);
    }
  }
  void TearDown() override {
    PKLib_Finalize();
    qe::pkcs11::SetPkcsHooksForTesting(nullptr);
    SlotFatStackTest::TearDown();
  }

  void InstallHooks() { qe::pkcs11::SetPkcsHooksForTesting(&hooks_); }
  // Runs before the token is plugged: a test fixture may lay seams over the family here.
  virtual void BeforePlug() {}

  // Lists the back end's slots until `count` are there; the number listed. The bound (some 30 s) only ends a
  // test that would otherwise hang: a loaded machine may take seconds to report a plug.
  static u64 WaitSlots(u64 count) {
    u64 n = 0;
    for (int i = 0; i < 30000; ++i) {
      n = 0;
      if (PKLib_ListSlot(0, nullptr, &n) == 0 && n == count) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n;
  }

  bool plugOnSetUp_ = true;
  BlkCustFunPkcsTag hooks_{};
};

}  // namespace talv::pkcs11_testing
