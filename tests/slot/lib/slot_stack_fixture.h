// The slot stack over the real device layer, HID transport and virtual bus (emulator host in this process,
// fake clock). The product configuration is the shipped one with a device table of the test's own; the
// family behind common entry 2 is the shipped Fat family or, for error paths, FakeFamily.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "slot/lib/slot_function_list.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "tests/slot/lib/fake_family.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/usb/virtual_bus_fixture.h"

namespace talv::slot_testing {

// What the event routines were told, in order.
class RoutineLog {
 public:
  static RoutineLog &Get() {
    static RoutineLog log;
    return log;
  }
  static u32 Routine(u32 slot, u32 event) {
    std::lock_guard lock(Get().mutex_);
    Get().calls_.emplace_back(slot, event);
    return 0;
  }
  std::vector<std::pair<u32, u32>> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<u32, u32>> calls_;
};

using Calls = std::vector<std::pair<u32, u32>>;

class SlotStackTest : public talv::testing::VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    FakeFamily::Get().Reset();
    void *shipped = nullptr;
    ASSERT_EQ(gc_blkCustFunCommon.GetProductConfigCfg(&shipped), 0u);
    PlatConfig() = *static_cast<BlkPlatParamTag *>(shipped);
    PlatConfig().driverConfig = talv::testing::HidConfig(talv::testing::UniqueConfigId(), {0x3C71FFFF});
    PlatConfig().detectThrottle = 0;
    common_ = gc_blkCustFunCommon;
    common_.GetProductConfigCfg = TestConfig;
    common_.PlatformFatTokenGetFunList = FakeFamily::Fill;
    slot_ = gc_blkCustFunSlot;
    Install();
    RoutineLog::Get().Take();
    ASSERT_EQ(SlotRegDevEventCallback(3, 1, RoutineLog::Routine), 0u);
  }
  void TearDown() override {
    for (int i = 0; i < 16 && SlotLibFinal() != 0xFFFFFFFF; ++i) {
    }
    for (u32 i = 1; i <= 8; ++i) SlotRegDevEventCallback(i, 0, nullptr);
    qe::slot::SetHookTablesForTesting(nullptr, nullptr);
    VirtualBusTest::TearDown();
  }

  // Installs the test's tables (after a change to common_ or slot_).
  void Install() { qe::slot::SetHookTablesForTesting(&common_, &slot_); }
  void UseShippedFamilies() {
    common_.PlatformFatTokenGetFunList = gc_blkCustFunCommon.PlatformFatTokenGetFunList;
    Install();
  }

  static BlkPlatParamTag &PlatConfig() {
    static BlkPlatParamTag record;
    return record;
  }
  static u32 TestConfig(void **record) {
    *record = &PlatConfig();
    return 0;
  }

  // A HID token whose card answers nothing: enough for the family double, which never talks to it.
  uint64_t PlugScriptedToken() {
    return Plug({{talv::usbhost::HidInterfaceDescriptor(0),
                  talv::usbhost::MakeZOzuvHidInterface(std::make_shared<talv::usbhost::ScriptedCard>())}});
  }

  static std::vector<u32> List(u32 mode = 1, u32 *rc = nullptr) {
    u32 ids[32], count = 0;
    const u32 r = SlotList(mode, ids, &count);
    if (rc != nullptr) *rc = r;
    return r == 0 ? std::vector<u32>(ids, ids + count) : std::vector<u32>{};
  }
  // Hot-plug events reach the device layer on the backend's thread: lists (bounded) until `count` slots of
  // this process are connected. The bound (some 30 s) only ends a test that would otherwise hang: a loaded
  // machine may take seconds to report a plug.
  static std::vector<u32> WaitListed(size_t count) {
    std::vector<u32> ids;
    for (int i = 0; i < 30000; ++i) {
      ids = List();
      if (ids.size() == count) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ids;
  }

  BlkCustFunCommonTag common_{};
  BlkCustFunSlotTag slot_{};
};

}  // namespace talv::slot_testing
