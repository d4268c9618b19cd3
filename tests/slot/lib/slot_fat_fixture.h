// The slot stack with the shipped Fat family over the emulated Fat token (its own crypto in OpenSSL).
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "sim/fatcard/allocation_table.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "token/shared/ui_request.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/slot/lib/slot_stack_fixture.h"
#include "tests/token/fat/emulated_card.h"
#include "token/common/token_records.h"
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
    UiMidInit(1, 0, nullptr);  // after UseModalDialogs: no UI again, as the library ships
    unsetenv("TALV_FACTORY_KEYS");
  }
  // Starts the slot library and waits until the one plugged token is listed in slot 1.
  static void StartWithOneToken() {
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  // The Fat family's answers to what SlotFamilyStackTest answers by its parameter, for fixtures written for
  // either.
  bool Gm() const { return false; }
  uint64_t PlugToken() { return PlugFatToken(); }
  // The ready token (initialised, labelled, one container) with a serial of its own, on hub port `port`.
  uint64_t PlugFatToken(uint8_t port = 4) {
    fc::CardState state = fc::testing::sharedReady();
    state.serial = talv::fat_testing::UniqueSerial();
    serial_ = state.serial;
    EditCard(state);
    std::ofstream(keys_) << fc::factoryPublicKeys(state);
    card_ = std::make_shared<fc::FatCard>(std::move(state));
    std::string error;
    auto device = fc::makeFatTokenDevice(card_, "hid", &error);
    EXPECT_TRUE(device) << error;
    device->descriptor.ports = {1, port};
    return host_.Plug(std::move(*device));
  }
  // Runs on the ready token's state before it is plugged: a test lays damaged or hostile card data here.
  virtual void EditCard(fc::CardState &) {}
  // Hostile card data for EditCard: the ready token's container claims `length` bytes for the signature key
  // pair's certificate, in its container record and in the certificate store alike.
  static void ClaimSignCertLength(fc::CardState &state, u32 length) {
    const fc::Bytes claim = {static_cast<u8>(length), static_cast<u8>(length >> 8), static_cast<u8>(length >> 16),
                             static_cast<u8>(length >> 24)};
    fc::AllocationTable(state).writeFile(fc::fid::Containers, 1, 64 + 8, claim);
    u8 *store = state.files[fc::fid::Table].data() + fc::AllocationTable::kCertStoreOffset;
    std::copy(claim.begin(), claim.end(), store + 8 * 1 + 4);
  }
  // Dialogs switched on and modal, in the slot layer's configuration and in the Fat family's.
  static void UseModalDialogs() {
    qe::fat::SetProductConfigSource([](BlkFatProductCfgTag *out) {
      const u32 rc = talv::fat_testing::ProductConfig(out);
      out->uiMode = 1;
      return rc;
    });
    PlatConfig().noUi = 0;
    PlatConfig().uiMode = 1;
  }
  // The plugged token's user PIN, keyed to its serial, and the tries it has left.
  void SetUserPin(const std::string &pin) {
    auto lock = card_->lock();
    card_->state().pins.at(fc::pinref::User).key = fc::pinKey(pin, card_->state().serial);
  }
  u32 UserTriesLeft() {
    auto lock = card_->lock();
    return card_->state().pins.at(fc::pinref::User).remaining;
  }
  static void RaiseEvent(u32 bits) {
    BlkSlotRecordTag *record = nullptr;
    ASSERT_EQ(SlotTransactionBeginEx(1, 0, &record, 0), 0u);
    EXPECT_EQ(record->funList.SetEvent(1, bits), 0u);
    SlotTransactionEnd(record);
  }

  // The label of the token in slot 1.
  static std::string Label() {
    BlkTokenInfoTag info{};
    info.size = kTokenInfoSizeV2;
    info.version = 2;
    EXPECT_EQ(SlotGetTokenInfo(1, &info), 0u);
    return std::string(info.label, std::min<u32>(info.labelLen, sizeof info.label));
  }
  // The body of a second process: starts the library on the one token, tells the parent 'r', waits for 'c'
  // and then expects exactly `expected` among the token's events. 0 when it saw them.
  static int AwaitEvents(qe::testing::ParentLink &parent, u32 expected) {
    if (SlotLibInit() != 0 || WaitListed(1) != std::vector<u32>{1}) return 1;
    u32 events = 0;
    if (SlotGetEvent(1, &events) != 0) return 2;
    parent.Send('r');
    if (parent.Receive() != 'c') return 3;
    if (SlotGetEvent(1, &events) != 0) return 4;
    if (events != expected) return 10 + static_cast<int>(events);
    return SlotLibFinal() == 0 ? 0 : 5;
  }

  std::string keys_;
  fc::Bytes serial_;
  std::shared_ptr<fc::FatCard> card_;
};

}  // namespace talv::slot_testing
