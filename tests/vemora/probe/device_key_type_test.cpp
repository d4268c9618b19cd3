// The key-type probe without the monitor program: the token read over direct USB through the virtual bus,
// or over SCSI through the fake access when its USB interface cannot be claimed.
#include "vemora/probe/device_key_type.h"

#include <gtest/gtest.h>

#include "tests/vemora/transport/direct_fixture.h"
#include "vemora/exports/key_helper_exports.h"

namespace vemora::testing {
namespace {

using talv::usbhost::Fault;
using talv::usbhost::TransferKind;

class KeyTypeProbeTest : public DirectTransportTest {
 protected:
  void SetUp() override {
    DirectTransportTest::SetUp();
    setenv("VEMO_LOCK_DIR", (folder_ + "/locks").c_str(), 1);
  }
  // The token's USB interface is held by another program.
  void refuseClaims() {
    Fault refuse;
    refuse.effect = Fault::Effect::Stall;
    refuse.kind = TransferKind::Claim;
    refuse.count = -1;
    host_.InjectFault(refuse);
  }
};

TEST_F(KeyTypeProbeTest, CorporateAndPersonalKeysOverUsb) {
  for (auto [serial, expected] : {std::pair{kCorporateSerial, 1}, std::pair{kPersonalSerial, 0}}) {
    for (const auto &d : host_.Devices()) host_.Pull(d.session);
    plugUsb(plainToken(serial));
    EXPECT_EQ(expected, GetDeviceKeyType()) << serial;
    EXPECT_EQ(expected, GetKeyType()) << "through the facade's worker";
  }
  EXPECT_EQ(0, access_->open());
  EXPECT_TRUE(access_->unmounts.empty());
}

TEST_F(KeyTypeProbeTest, BusyAnswersAndGetResponseOverUsb) {
  auto slow = plugUsb(plainToken(kCorporateSerial));
  slow->setNothingYetPolls(5);
  EXPECT_EQ(1, GetDeviceKeyType());
  EXPECT_EQ(6, slow->fetches());
  for (const auto &d : host_.Devices()) host_.Pull(d.session);
  // The answer waits behind 61xx.
  Bytes info = {0x03, 0x92, 0x01, 0, 0, 0, 0, 0, 1};
  info.insert(info.end(), kCorporateSerial, kCorporateSerial + 16);
  Bytes withSw(info.size() + 2, 0x00);
  *std::copy(info.begin(), info.end(), withSw.begin()) = 0x90;
  auto token = std::make_shared<ScriptedToken>();
  token->answer(kTokenInfo, {0x61, static_cast<u8>(info.size())});
  token->answer({0x00, 0xC0, 0x00, 0x00, static_cast<u8>(info.size())}, withSw);
  plugUsb(token);
  EXPECT_EQ(1, GetDeviceKeyType());
}

// Every way the token can fail to tell its type is "no key", never a key type.
TEST_F(KeyTypeProbeTest, TokensThatDoNotTellTheirTypeGiveMinusOne) {
  EXPECT_EQ(-1, GetDeviceKeyType()) << "no token at all";
  plugScsi("sg0", plainToken(kCorporateSerial));
  EXPECT_EQ(-1, GetDeviceKeyType()) << "USB lists nothing: SCSI is not tried";
  EXPECT_EQ(0, access_->open());

  struct Case {
    const char *what;
    Bytes answer;
  } cases[] = {
      {"refused", {0x6D, 0x00}},
      {"a 9000 answer too short to hold the serial", {0x03, 0x92, 0x01, 0, 0, 0, 0, 0, 1, 'V', 'M', 0x90, 0x00}},
      {"no status word", {0x90}},
  };
  for (const Case &c : cases) {
    for (const auto &d : host_.Devices()) host_.Pull(d.session);
    auto token = std::make_shared<ScriptedToken>();
    token->answer(kTokenInfo, c.answer);
    plugUsb(token);
    EXPECT_EQ(-1, GetDeviceKeyType()) << c.what << " (USB)";
    // The same token on SCSI, reached when its USB interface is held elsewhere.
    access_->devices["sg0"].token = token;
    refuseClaims();
    EXPECT_EQ(-1, GetDeviceKeyType()) << c.what << " (SCSI)";
    EXPECT_EQ(0, access_->open()) << "released after a failed probe";
    host_.ClearFaults();
  }
}

TEST_F(KeyTypeProbeTest, ClaimRefusedFallsBackToScsi) {
  plugUsb(plainToken(kPersonalSerial));
  plugScsi("sg0", plainToken(kCorporateSerial));
  refuseClaims();
  EXPECT_EQ(1, GetDeviceKeyType()) << "the SCSI token answered";
  EXPECT_EQ(2u, access_->devices["sg0"].last->blocks.size());
  EXPECT_EQ(0, access_->open()) << "exclusive access ends with the probe";
  access_->devices["sg0"].token = plainToken(kPersonalSerial);
  EXPECT_EQ(0, GetKeyType());
}

TEST_F(KeyTypeProbeTest, ATokenThatNeverAnswersEndsAtTheBound) {
  auto token = plugUsb(plainToken(kCorporateSerial));
  token->setNothingYetPolls(-1);
  EXPECT_EQ(-1, GetDeviceKeyType());
  EXPECT_EQ(200, clock_->sleeps()) << "2000 ms in pauses of 10 ms";
  // The connection was closed: the next probe connects again.
  token->setNothingYetPolls(0);
  EXPECT_EQ(1, GetDeviceKeyType());
}

}  // namespace
}  // namespace vemora::testing
