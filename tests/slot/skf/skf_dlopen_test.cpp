// The plain-C SKF client against libtalvHelper.so loaded with dlopen(), with its shipped configuration, over
// the virtual bus to emulated Fat tokens served by this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/slot/skf/skf_c_scenarios.h"

namespace {

namespace fc = sim::fatcard;

// The shipped configuration's default PINs: what an initialisation (a new application) sets first.
constexpr char kConfiguredDefaultPin[] = "41596027";
constexpr char kUserPin[] = "123456";
constexpr char kAdminPin[] = "admin12345678";

class SkfDlopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/skfclientXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::string error;
    ASSERT_TRUE(host_.Listen(folder_ + "/bus", &error)) << error;
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (folder_ + "/bus").c_str(), 1);
    setenv("TALV_FACTORY_KEYS", (folder_ + "/factory_keys").c_str(), 1);
    std::ofstream(folder_ + "/factory_keys") << fc::factoryPublicKeys(fc::testing::sharedReady());
    ASSERT_EQ(skf_client_load(&client_, TALV_HELPER_LIBRARY), 0) << client_.error;
    bus_ = {this, &SkfDlopenTest::Plug, &SkfDlopenTest::Pull, &SkfDlopenTest::Press};
  }
  void TearDown() override {
    skf_client_unload(&client_);
    host_.Shutdown();
    unsetenv("ORVESSA_USB_BACKEND");
    unsetenv("ORVESSA_VUSB_SOCKET");
    unsetenv("TALV_FACTORY_KEYS");
    std::filesystem::remove_all(folder_);
  }

  // Token n: the ready token with a serial and a hub port of its own.
  static void Plug(void *context, int token) {
    auto *self = static_cast<SkfDlopenTest *>(context);
    fc::CardState state = fc::testing::sharedReady();
    state.serial = {0x7D, 0, 0, 0, 0, 0, 0x5C, static_cast<uint8_t>(token + 1)};
    const std::string mediaId = "TALV000000000000SKF" + std::to_string(token);
    state.mediaId.assign(mediaId.begin(), mediaId.end());
    state.pins.at(fc::pinref::User).key = fc::pinKey(kUserPin, state.serial);
    state.pins.at(fc::pinref::Admin).key = fc::pinKey(kAdminPin, state.serial);
    state.defaultUserKey = fc::pinKey(kConfiguredDefaultPin, state.serial);
    state.defaultAdminKey = fc::pinKey(kConfiguredDefaultPin, state.serial);
    auto card = std::make_shared<fc::FatCard>(std::move(state));
    std::string error;
    auto device = fc::makeFatTokenDevice(card, "hid", &error);
    ASSERT_TRUE(device) << error;
    device->descriptor.ports = {1, static_cast<uint8_t>(4 + token)};
    self->cards_[token] = card;
    self->sessions_[token] = self->host_.Plug(std::move(*device));
  }
  static void Pull(void *context, int token) {
    auto *self = static_cast<SkfDlopenTest *>(context);
    EXPECT_TRUE(self->host_.Pull(self->sessions_.at(token)));
  }
  static void Press(void *context, int token) {
    static_cast<SkfDlopenTest *>(context)->cards_.at(token)->button().press();
  }

  const SkfTokenFacts facts_{"TALV Token", kUserPin, kAdminPin};
  std::string folder_;
  talv::usbhost::UsbHost host_;
  SkfClient client_{};
  SkfBus bus_{};
  std::map<int, std::shared_ptr<fc::FatCard>> cards_;
  std::map<int, uint64_t> sessions_;
};

TEST_F(SkfDlopenTest, OneTokenFromPlugToPull) {
  EXPECT_EQ(skf_scenario_one_token(&client_, &bus_, &facts_), 0) << client_.error;
}

TEST_F(SkfDlopenTest, TwoTokensAtOnce) {
  EXPECT_EQ(skf_scenario_two_tokens(&client_, &bus_, &facts_), 0) << client_.error;
}

}  // namespace
