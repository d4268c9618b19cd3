// The plain-C SKF client against libtalvHelper.so loaded with dlopen(), with its shipped configuration, over
// the virtual bus to emulated Fat tokens served by this process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/slot/skf/skf_c_crypto_scenarios.h"
#include "tests/slot/skf/skf_c_scenarios.h"
#include "tests/slot/skf/openssl_judge.h"
#include "tests/support/virtual_bus_folder.h"

namespace {

namespace fc = sim::fatcard;

// The shipped configuration's default PINs: what an initialisation (a new application) sets first.
constexpr char kConfiguredDefaultPin[] = "41596027";
constexpr char kUserPin[] = "123456";
constexpr char kAdminPin[] = "admin12345678";

class SkfDlopenTest : public ::testing::Test {
 protected:
  // One bus for the whole program: dlclose() leaves the library loaded, still talking to the bus it found
  // first, so every case meets that same bus, emptied between cases.
  static void SetUpTestSuite() {
    host_ = std::make_unique<talv::usbhost::UsbHost>();
    busFolder_ = std::make_unique<talv::testing::VirtualBusFolder>();
    std::string error;
    served_ = busFolder_->Serve(*host_, "skfclient", &error);
    ASSERT_TRUE(served_) << error;
    std::ofstream(busFolder_->FactoryKeys()) << fc::factoryPublicKeys(fc::testing::sharedReady());
  }
  static void TearDownTestSuite() {
    host_->Shutdown();
    busFolder_.reset();
    host_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(served_) << "no bus";
    ASSERT_EQ(skf_client_load(&client_, TALV_HELPER_LIBRARY), 0) << client_.error;
    bus_ = {this, &SkfDlopenTest::Plug, &SkfDlopenTest::Pull, &SkfDlopenTest::Press};
  }
  void TearDown() override {
    if (client_.library != nullptr) EmptyTheBus();
    skf_client_unload(&client_);
  }
  // Pulls the tokens a case left plugged and takes the library's word of each removal, so that the next case
  // starts with no token and no event waiting.
  void EmptyTheBus() {
    char list[256];
    ULONG size = sizeof list;
    const int listed = client_.EnumDev(1, list, &size) == SAR_OK ? skf_client_list_count(list, size) : 0;
    for (const auto &device : host_->Devices()) host_->Pull(device.session);
    for (int i = 0; i < listed; ++i) {
      char name[16];
      ULONG event = 0;
      EXPECT_EQ(skf_client_wait_event(&client_, name, &event), SAR_OK);
      EXPECT_EQ(event, ULONG{DEV_EVENT_REMOVAL}) << name;
    }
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
    self->sessions_[token] = self->host_->Plug(std::move(*device));
  }
  static void Pull(void *context, int token) {
    auto *self = static_cast<SkfDlopenTest *>(context);
    EXPECT_TRUE(self->host_->Pull(self->sessions_.at(token)));
  }
  static void Press(void *context, int token) {
    static_cast<SkfDlopenTest *>(context)->cards_.at(token)->button().press();
  }

  const SkfTokenFacts facts_{"TALV Token", kUserPin, kAdminPin};
  static inline std::unique_ptr<talv::usbhost::UsbHost> host_;
  static inline std::unique_ptr<talv::testing::VirtualBusFolder> busFolder_;
  static inline bool served_ = false;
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

// Key pairs, signatures, digests with identity and session keys through the exported names; OpenSSL judges
// what the client brings back.
TEST_F(SkfDlopenTest, CryptographyThroughTheExportedNames) {
  using namespace talv::skf_testing::judge;
  SkfCryptoResults r{};
  for (size_t i = 0; i < sizeof r.message; ++i) r.message[i] = static_cast<BYTE>(i * 11 + 1);
  std::snprintf(r.identity, sizeof r.identity, "%s", "client@bank");
  for (size_t i = 0; i < 16; ++i) r.sm4Key[i] = static_cast<BYTE>(0xA0 + i), r.sm4Iv[i] = static_cast<BYTE>(i);
  ASSERT_EQ(skf_scenario_crypto(&client_, &bus_, kUserPin, &r), 0) << client_.error;

  const fc::Bytes message(r.message, r.message + sizeof r.message);
  const std::string defaultId = "1234567812345678";
  EXPECT_TRUE(Sm2Verifies(r.sm2Pub, defaultId, message, Rs(r.sm2SignData)));
  EXPECT_TRUE(Sm2Verifies(r.sm2Pub, defaultId, message, Rs(r.sm2SignDataEx)));
  EXPECT_TRUE(Sm2Verifies(r.sm2Pub, r.identity, message, Rs(r.sm2SignHash)));
  fc::Bytes za = fc::crypto::sm2Za(fc::Bytes(r.identity, r.identity + std::strlen(r.identity)), X(r.sm2Pub),
                                   Y(r.sm2Pub));
  za.insert(za.end(), message.begin(), message.end());
  EXPECT_EQ(fc::Bytes(r.sm2Digest, r.sm2Digest + 32), fc::crypto::sm3(za));
  EXPECT_EQ(RsaOpen(r.rsaPub, fc::Bytes(r.rsaSignData, r.rsaSignData + 128)),
            Pkcs1Type1(128, DigestInfo("SHA256", message)));
  EXPECT_EQ(RsaOpen(r.rsaPub, fc::Bytes(r.rsaSignDataEx, r.rsaSignDataEx + 128)),
            Pkcs1Type1(128, DigestInfo("SHA1", message)));
  fc::Bytes padded = message;
  padded.resize(208, 8);
  const fc::Bytes key(r.sm4Key, r.sm4Key + 16), iv(r.sm4Iv, r.sm4Iv + 16);
  EXPECT_EQ(fc::Bytes(r.sm4Cipher, r.sm4Cipher + r.sm4CipherLen),
            *fc::crypto::encrypt(fc::crypto::Cipher::Sm4, true, key, iv, padded));
  const fc::Bytes chain = *fc::crypto::encrypt(fc::crypto::Cipher::Sm4, true, key, iv, fc::Bytes(r.message, r.message + 192));
  EXPECT_EQ(fc::Bytes(r.mac, r.mac + 16), fc::Bytes(chain.end() - 16, chain.end()));
}

}  // namespace
