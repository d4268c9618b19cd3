// A token of one card family on the virtual bus, started the way the slot layer starts it: the library's
// common state up, factory keys read from a file the test writes, a device table of the test's own that
// takes the family's product id, the token listed as slot 1 and the family's function list filled. Each
// family's fixture adds how its token is made, its product configuration and its own helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/runtime/lib_init.h"
#include "sim/fatcard/apdu_engine.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/driver/drv_api.h"
#include "token/funclist/connect_info.h"
#include "token/funclist/token_funclist.h"

namespace talv::testing {

// The device layer saw exactly one token arrive.
inline bool OneTokenArrived() {
  for (int i = 0; i < 2000; ++i) {
    u32 r[32], a[32], nr = 32, na = 32;
    if (DrvDetectChange(r, &nr, a, &na) != 0) return false;
    if (na == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Card: the family's emulated card (with lock() and engine()).
template <class Card>
class FamilyBusTest : public VirtualBusTest {
 protected:
  static constexpr u32 kSlot = 1;

  // `vidPid`: the vendor and product id (high and low half) the device table takes.
  explicit FamilyBusTest(u32 vidPid) : vidPid_(vidPid) {}

  void SetUp() override {
    VirtualBusTest::SetUp();
    QeCommonLibInit();
    keys_ = folder_ + "/factory_keys";
    setenv("TALV_FACTORY_KEYS", keys_.c_str(), 1);
    config_ = HidConfig(UniqueConfigId(), {vidPid_});
  }
  void TearDown() override {
    DisconnectFamily();
    DrvFinal();
    QeCommonLibRelease();
    unsetenv("TALV_FACTORY_KEYS");
    VirtualBusTest::TearDown();
  }

  // Puts `card` on the bus as an HID token with the fixture's ids on hub port `port`; the device layer is not
  // started. `makeDevice`: the family's emulator device maker.
  template <class MakeDevice>
  void PlugCard(std::shared_ptr<Card> card, MakeDevice makeDevice, uint8_t port) {
    card_ = std::move(card);
    std::string error;
    auto device = makeDevice(card_, "hid", &error, static_cast<uint16_t>(vidPid_ >> 16), static_cast<uint16_t>(vidPid_));
    ASSERT_TRUE(device) << error;
    device->descriptor.ports = {1, port};
    host_.Plug(std::move(*device));
  }
  // Starts the device layer on the plugged token and fills the function list with the family's filler.
  void StartFamily(u32 (*fillList)(BlkTokenFunListTag *)) {
    ASSERT_EQ(DrvInit(&config_), 0u);
    ASSERT_TRUE(Arrived());
    std::memset(&list_, 0, sizeof list_);
    list_.size = kTokenFunListSize;
    list_.version = kTokenFunListVersion;
    ASSERT_EQ(fillList(&list_), 0u);
  }
  // Disconnects the family from slot 1 once, when its list was filled.
  void DisconnectFamily() {
    if (list_.Disconnect != nullptr) list_.Disconnect(kSlot, 0);
    list_.Disconnect = nullptr;
  }

  static bool Arrived() { return OneTokenArrived(); }

  u32 Connect() {
    u8 head[16];
    BlkTokenConnectInfoTag info{};
    return list_.Connect(kSlot, head, &info);
  }

  // Commands the card saw since the log was cleared, by their first bytes (wrapped ones as unwrapped).
  size_t Seen(const std::vector<u8> &prefix = {}, std::optional<bool> wrapped = std::nullopt) {
    auto lock = card_->lock();
    return card_->engine().count(prefix, wrapped);
  }
  void ClearLog() {
    auto lock = card_->lock();
    card_->engine().clearLog();
  }

  BlkDriverConfigTag config_{};
  std::string keys_;
  std::shared_ptr<Card> card_;
  BlkTokenFunListTag list_{};

 private:
  u32 vidPid_;
};

}  // namespace talv::testing
