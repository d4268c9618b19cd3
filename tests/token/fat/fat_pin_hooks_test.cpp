// PIN transforms and the verify and change commands of the hook table, checked by the emulated card.
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_folder.h"
#include "tests/token/fat/fat_fixture.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_hooks.h"

using namespace talv::fat_testing;

namespace {

// Builds PIN and device-key commands through the hook table and lets the emulated card judge them.
// Key turns a PIN into its 16-byte key, a generator makes the command from it, and Send passes it
// through the protected path and reduces the result to a status word. FatInitTest reuses these
// helpers on a blank card to see which PIN an initialisation leaves behind. A last test feeds the
// transport key through the settings file.
class FatPinTest : public FatCardTest {
 protected:
  void SetUp() override {
    FatCardTest::SetUp();
    Plug(fc::testing::sharedReady(), false);  // PIN keys are bound to the prepared serial
    u16 version = 0;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &version), 0u);  // what a connect does first
  }
  static fc::Bytes Key(const std::string &pin) {
    u8 k[16];
    u32 len = sizeof k;
    EXPECT_EQ(gc_blkCustFunFat.PinConvertUser(kSlot, reinterpret_cast<const u8 *>(pin.data()),
                                              static_cast<u32>(pin.size()), k, &len), 0u);
    return fc::Bytes(k, k + len);
  }
  // Sends a command through the protected path; the card status word, 0x9000 for success.
  static u32 Send(const fc::Bytes &apdu) {
    // The low 16 bits of a card error are its status word, so DRV_CARD_SW | 0x63C9 comes back as
    // 0x63C9. A driver error is cut the same way: 0xE0600003 would come back as 3.
    u8 answer[64];
    u32 len = sizeof answer;
    u32 rc = gc_blkCustFunFat.SendApdu(kSlot, apdu.data(), static_cast<u32>(apdu.size()), answer, &len);
    return rc == 0 ? 0x9000 : rc & 0xFFFF;
  }
  // The reference picks the generator: 2 and 4 have their own, others share the general one. The
  // expected length follows from it: 37 bytes for 2, 13 for the general form, and the key plus a
  // five-byte header for 4, so 21 for a 16-byte cryptogram.
  static u32 Verify(u32 ref, const fc::Bytes &key) {
    u8 apdu[256];
    u32 len = sizeof apdu;
    PFN_FatGenVerifyApdu gen = ref == 2 ? gc_blkCustFunFat.GenVerifyApduRef2
                               : ref == 4 ? gc_blkCustFunFat.GenVerifyApduDev
                                          : gc_blkCustFunFat.GenVerifyApdu;
    EXPECT_EQ(gen(kSlot, ref, key.data(), static_cast<u32>(key.size()), apdu, &len), 0u);
    EXPECT_EQ(len, ref == 2 ? 37u : ref == 4 ? key.size() + 5 : 13u);
    return Send(fc::Bytes(apdu, apdu + len));
  }
};

TEST_F(FatPinTest, VerifyWithEachScheme) {
  struct Case {
    const char *name;
    u32 ref;
    fc::Bytes key;
    u32 sw;
  } cases[] = {
      {"user PIN, 3DES scheme", 1, Key("123456"), 0x9000},
      {"wrong user PIN", 1, Key("000000"), 0x63C9},
      {"third PIN, SM4 scheme", 2, fc::Bytes(16, 0x33), 0x9000},
  };
  for (const Case &c : cases) EXPECT_EQ(Verify(c.ref, c.key), c.sw) << c.name;
}

// The device key is proven by the card's challenge under it (SM4-ECB), sent inside the session; the key
// itself is no proof, and a challenge answers once.
TEST_F(FatPinTest, DeviceAuthenticationTakesTheChallengeUnderTheKey) {
  const fc::Bytes deviceKey(16, 0x44);
  u8 challenge[16];
  ASSERT_EQ(gc_blkCustFunFat.GetRand(kSlot, 1, challenge, sizeof challenge), 0u);
  const auto cryptogram =
      fc::crypto::encrypt(fc::crypto::Cipher::Sm4, false, deviceKey, {}, fc::Bytes(challenge, challenge + 16));
  ASSERT_TRUE(cryptogram);
  EXPECT_EQ(Verify(4, *cryptogram), 0x9000u);
  EXPECT_EQ(Verify(4, *cryptogram), 0x6985u) << "the challenge was spent";
  // Needs a fresh challenge, or the refusal could come from the spent one instead of the bare key.
  ASSERT_EQ(gc_blkCustFunFat.GetRand(kSlot, 1, challenge, sizeof challenge), 0u);
  // The mask drops the tries left, so any 0x63Cx passes.
  EXPECT_EQ(Verify(4, deviceKey) & 0xFFF0u, 0x63C0u) << "the bare key";
}

TEST_F(FatPinTest, ChangeProvesTheOldKeyAndTakesTheNewOne) {
  u8 apdu[256];
  u32 len = sizeof apdu;
  const fc::Bytes oldKey = Key("123456"), newKey = Key("654321");
  ASSERT_EQ(gc_blkCustFunFat.GenChangeApdu(kSlot, 1, oldKey.data(), 16, newKey.data(), 16, apdu, &len), 0u);
  ASSERT_EQ(len, 25u);
  EXPECT_EQ(Send(fc::Bytes(apdu, apdu + len)), 0x9000u);
  EXPECT_EQ(Verify(1, newKey), 0x9000u);
  // Runs after the new key was accepted, so the refusal shows that the old key is gone and not
  // that the change broke verification.
  EXPECT_EQ(Verify(1, oldKey), 0x63C9u);
}

TEST_F(FatPinTest, ChangeWithAChallengeOfTheWrongLengthIsRefused) {
  u8 apdu[256];
  u32 len = sizeof apdu;
  const fc::Bytes key(16, 1), challenge(7, 2);
  // Seven bytes and no challenge at all get the same code, with keys that are otherwise of the
  // right length.
  EXPECT_EQ(gc_blkCustFunFat.GenChangeApduEx(kSlot, 1, key.data(), 16, key.data(), 16, apdu, &len, challenge.data(), 7),
            0xE0600004u);
  EXPECT_EQ(gc_blkCustFunFat.GenChangeApduEx(kSlot, 1, key.data(), 16, key.data(), 16, apdu, &len, nullptr, 0),
            0xE0600004u);
}

TEST_F(FatPinTest, DeviceKeyChangeForms) {
  u8 apdu[256];
  u32 len = sizeof apdu;
  const fc::Bytes key16(16, 0x55), key24(24, 0x66);
  // The device key is replaced without an old key. A 16-byte key gives class 80 and length 0x10, a
  // 24-byte one class 84 and length 0x18.
  ASSERT_EQ(gc_blkCustFunFat.GenChangeApduDev(kSlot, 4, nullptr, 0, key16.data(), 16, apdu, &len), 0u);
  EXPECT_EQ(fc::Bytes(apdu, apdu + 5), fc::testing::hex("8012000810"));
  // len is capacity going in and command length coming out, so it is reset before each build.
  len = sizeof apdu;
  ASSERT_EQ(gc_blkCustFunFat.GenChangeApduDev(kSlot, 4, nullptr, 0, key24.data(), 24, apdu, &len), 0u);
  EXPECT_EQ(fc::Bytes(apdu, apdu + 5), fc::testing::hex("8412000818"));
  // Five header bytes and the 24 key bytes, with nothing after them.
  EXPECT_EQ(len, 29u);
}

}  // namespace

namespace {

u32 ProductConfigWithPinChange(BlkFatProductCfgTag *out) {
  ProductConfig(out);
  out->initWithPinChange = 1;
  return 0;
}

class FatInitTest : public FatPinTest {
 protected:
  // Calls FatCardTest::SetUp and skips FatPinTest's, which would plug a formatted card. The
  // product configuration is set afterwards because the base installs its own.
  void SetUp() override {
    FatCardTest::SetUp();
    qe::fat::SetProductConfigSource(ProductConfigWithPinChange);
    Plug(fc::testing::sharedBlank(), false);
    u16 version = 0;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &version), 0u);
  }
  // Initialisation takes two steps: TokenInit normally ends in 0x9085, waiting for the button, and
  // the wait command then brings the final result. Any other code from the first step is returned
  // at once.
  static u32 Init(const std::string &pin) {
    BlkFatInitRequestTag request{};
    std::memcpy(request.userPin, pin.data(), pin.size());
    request.userPinLen = static_cast<u32>(pin.size());
    u8 answer[1024];
    u32 len = sizeof answer;
    u32 rc = gc_blkCustFunFat.TokenInit(kSlot, &request, answer, &len);
    if (rc != (DRV_CARD_SW | 0x9085)) return rc;
    const u8 wait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    len = sizeof answer;
    return gc_blkCustFunFat.SendApdu(kSlot, wait, sizeof wait, answer, &len);
  }
};

TEST_F(FatInitTest, InitialisationWithTheUsersPinChangesIt) {
  ASSERT_EQ(Init("777777"), 0u);
  // 0x1F is 31 data bytes: 88 1D and 29 more. Those are 3E 5D, the length 00 19 and 25 bytes
  // starting with 80 24, the length that GenChangeApdu gives a PIN change.
  EXPECT_EQ(emulator_->Count({0x80, 0x33, 0x00, 0x00, 0x1F, 0x88, 0x1D, 0x3E, 0x5D, 0x00, 0x19, 0x80, 0x24}), 1u);
  EXPECT_EQ(Verify(1, Key("777777")), 0x9000u);
}

TEST_F(FatInitTest, TheDefaultPinInitialisesWithoutAChange) {
  // Equals the default PIN in ProductConfig, so the short command goes out even though
  // initWithPinChange is set.
  ASSERT_EQ(Init("12345678"), 0u);
  EXPECT_EQ(emulator_->Count({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D}), 1u);
  EXPECT_EQ(Verify(1, Key("12345678")), 0x9000u);
}

}  // namespace

namespace {

TEST_F(FatPinTest, TransportKeyComesFromTheSettings) {
  talv::testing::TempFolder folder;
  const std::string path = (folder / "settings.conf").string();
  setenv("TALV_HELPER_SETTINGS", path.c_str(), 1);
  // The settings file does not exist yet at this point.
  EXPECT_EQ(CosVerifyTransKey(kSlot), 0xE0600003u);  // no key built in
  const auto view = emulator_->card().state().transportKey.view();
  const fc::Bytes key(view.begin(), view.end());
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (u8 b : key) hex += kHex[b >> 4], hex += kHex[b & 15];
  {
    // The inner scope closes the stream, so the text is on file before the next command reads it.
    std::ofstream out(path);
    out << "fat.transport_key = " << hex << "\n";
  }
  chmod(path.c_str(), 0600);
  EXPECT_EQ(CosVerifyTransKey(kSlot), 0u);
  {
    std::ofstream out(path);
    // A well-formed key that is not the card's. It must fail although the right one has just
    // worked, so the earlier key must not be kept.
    out << "fat.transport_key = 00112233445566778899aabbccddeeff\n";
  }
  EXPECT_NE(CosVerifyTransKey(kSlot), 0u);
  // FatPinTest has no teardown for the variable. The checks above are EXPECTs, which don't return
  // early, so a failed one still gets here.
  unsetenv("TALV_HELPER_SETTINGS");
}

}  // namespace
