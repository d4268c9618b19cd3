// Key installation of personalisation and signing with a B0 value, checked by the emulated card.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "sim/fatcard/crypto.h"
#include "tests/support/temp_folder.h"
#include "tests/token/fat/fat_fixture.h"
#include "token/fat/cos_commands.h"

using namespace talv::fat_testing;

namespace {

// Runs two card-OS commands, the key write and the combined signature, against a prepared emulated
// card and compares what the card received or stored with hand-built bytes. SetUp plugs the card
// with its prepared serial and asks for its version before a test sends anything else. Settings
// rewrites the file that the environment variable points to, and the next key write works with the
// new text. TearDown removes the variable so that later tests don't inherit it.
class FatCosExtraTest : public FatCardTest {
 protected:
  void SetUp() override {
    FatCardTest::SetUp();
    Plug(fc::testing::sharedReady(), false);
    u16 version = 0;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &version), 0u);
  }
  void Settings(const std::string &text) {
    setenv("TALV_HELPER_SETTINGS", path_.c_str(), 1);
    std::ofstream(path_) << text;
    chmod(path_.c_str(), 0600);
  }
  void TearDown() override {
    unsetenv("TALV_HELPER_SETTINGS");
    FatCardTest::TearDown();
  }
  talv::testing::TempFolder folder_;
  // Initialised from folder_, so it has to stay declared after it.
  std::string path_ = (folder_ / "settings.conf").string();
};

TEST_F(FatCosExtraTest, WriteKeyIsEncipheredAndMacedUnderTheTransportKey) {
  const fc::Bytes key(16, 0x3C);
  Settings("");
  EXPECT_EQ(CosWriteKey(kSlot, 0, 0, 1, 2, 3, 5, key.data(), 16), 0xE0600003u) << "no key built in";
  const auto view = emulator_->card().state().transportKey.view();
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (u8 b : view) hex += kHex[b >> 4], hex += kHex[b & 15];
  Settings("fat.transport_key = " + hex + "\n");
  // Of 0x1203 the expected head below holds just 0x03, and the argument 5 shows up as 0x55.
  ASSERT_EQ(CosWriteKey(kSlot, 0, 0, 1, 2, 0x1203, 5, key.data(), 16), 0u);
  ASSERT_EQ(emulator_->card().os().installedKeys.size(), 1u);
  const u8 head[] = {0x00, 0x80, 0x01, 0x00, 0x02, 0x03, 0x55};
  fc::Bytes expected(sizeof head + key.size());
  std::copy(key.begin(), key.end(), std::copy(std::begin(head), std::end(head), expected.begin()));
  EXPECT_EQ(emulator_->card().os().installedKeys[0], expected);
  // The other command key is derived from its own setting; the card knows only the transport key.
  Settings("fat.transport_key = " + hex + "\nfat.write_key_seed = 0102030405060708090a\n");
  // Ten bytes of seed are refused with the same code as a missing key. The nine bytes below pass,
  // and it is then the card that answers, with 0x6982.
  EXPECT_EQ(CosWriteKey(kSlot, 1, 2, 1, 2, 3, 5, key.data(), 16), 0xE0600003u) << "seed of the wrong length";
  Settings("fat.transport_key = " + hex + "\nfat.write_key_seed = 010203040506070809\n");
  EXPECT_EQ(CosWriteKey(kSlot, 1, 2, 1, 2, 3, 5, key.data(), 16), DRV_CARD_SW | 0x6982);
}

TEST_F(FatCosExtraTest, CombinedSigningCarriesTheB0Value) {
  ASSERT_EQ(emulator_->host().verifyUserPin("123456", emulator_->card().state().serial).sw, 0x9000);
  const fc::Bytes digest(32, 0x42), extra = {0x01, 0x01, 0xAA, 0xBB};
  u8 sig[64];
  u32 len = sizeof sig;
  ASSERT_EQ(CosSign1GCombined(kSlot, 0x9000, 6, digest.data(), 32, extra.data(), 4, sig, &len), 0u);
  ASSERT_EQ(len, 64u);
  const fc::Bytes &pub = emulator_->card().state().files.at(0x8000);
  EXPECT_TRUE(fc::crypto::sm2VerifyDigest(fc::ByteView(pub).subspan(4, 32), fc::ByteView(pub).subspan(36, 32), digest,
                                          fc::Bytes(sig, sig + len)));
  // 0x2C is 44 bytes: six for B0, its length 4 and the four extra bytes, and 38 for the rest, the
  // 32-byte digest among them.
  EXPECT_EQ(emulator_->Count({0x80, 0x38, 0x01, 0x06, 0x2C, 0xB0, 0x04, 0x01, 0x01}), 1u);
  len = sizeof sig;
  EXPECT_EQ(CosSign1GCombined(kSlot, 0x9000, 6, digest.data(), 32, nullptr, 0, sig, &len), 0u) << "no B0 value";
}

}  // namespace
