// The GM hook table and its entries against a scripted card: the PIN cryptograms as the card checks them
// (deciphered and MAC-checked with OpenSSL), token initialisation, the default application and the
// confirmation parameters, each with the product configuration and hook entries a test installs.
#include <gtest/gtest.h>

#include "sim/fatcard/crypto.h"
#include "token/shared/product_config.h"
#include "tests/token/gm/canned_card.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"

namespace talv::gm_testing {
namespace {

namespace crypto = sim::fatcard::crypto;
constexpr u32 S = CannedCard::kSlot;


// The key is the first 16 of the 20 bytes of the PIN's SHA-1 digest, because SM4 takes a 128-bit
// key. The tests decipher and recompute MACs with it, so a driver that derived its key in another
// way would fail them.
Bytes PinKey(const std::string &pin) {
  Bytes d = crypto::digest("SHA1", Bytes(pin.begin(), pin.end()));
  d.resize(16);
  return d;
}

// Index 3 is the one application here; its id 0x0102 shows up as the bytes 01 02 after the command
// header. Any other index fails and leaves *id unset.
u32 ResolveApp(u32, u32 appIndex, u16 *id) {
  if (appIndex != 3) return 0xE0603107;
  *id = 0x0102;
  return 0;
}

// The resolver, the configuration and the hook table are installed through setters and reach
// beyond one test. TearDown therefore clears all three, so that no later test sees them and no
// pointer to cfg_ outlives the fixture.
class GmHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qe::gm::SetAppIdResolver(ResolveApp);
    cfg_ = BlkPlatParamTag{};
    // The PINs are copied without a terminator; their length fields alone say where they end.
    std::memcpy(cfg_.defaultUserPin, "11112222", 8);
    cfg_.defaultUserPinLen = 8;
    std::memcpy(cfg_.defaultAdminPin, "99998888", 8);
    cfg_.defaultAdminPinLen = 8;
    cfg_.userPinMin = 6, cfg_.userPinMax = 16, cfg_.adminPinMin = 6, cfg_.adminPinMax = 16;
    std::strcpy(cfg_.defaultLabel, "DEFAULT LABEL");
    std::strcpy(cfg_.appName, "DEFAULTAPP");
    cfg_.fpConfirm[0] = {30, 1};
    cfg_.fpConfirm[1] = {45, 0};
    qe::gm::SetProductConfigForTesting(&cfg_);
  }
  void TearDown() override {
    qe::gm::SetAppIdResolver(nullptr);
    qe::gm::SetProductConfigForTesting(nullptr);
    qe::gm::SetHooksForTesting(nullptr);
  }
  BlkPlatParamTag cfg_;
};

TEST_F(GmHookTest, TableHoldsTheEntriesOfThisEdition) {
  const BlkCustFunGMTokenTag &t = gc_blkCustFunGMToken;
  EXPECT_EQ(t.size, 0x68u);
  EXPECT_EQ(t.SendApdu, PlatformGMCosSendApduSmV3Sm2);
  EXPECT_EQ(t.GenVerifyApdu, PlatformGMPinGenVerifyApduStd);
  EXPECT_EQ(t.UiGetConfig, nullptr);
  EXPECT_EQ(t.GetDefaultAppParam, nullptr);
  // An empty send entry: every command that needs it answers 0xE0600003 and sends nothing.
  BlkCustFunGMTokenTag noSend = t;
  // The entry is emptied in a copy, so the product's own table stays as it is for the other tests.
  // The copy lives only as long as this test body, and TearDown takes its pointer out again.
  noSend.SendApdu = nullptr;
  qe::gm::SetHooksForTesting(&noSend);
  CannedCard card;
  const Bytes cipher(16, 1);
  EXPECT_EQ(GMCosVerifyPin(S, 1, 1, cipher.data(), 16), QE_ERR_INVALID_DATA);
  EXPECT_EQ(GMCos_Ex_BlankDev(S), QE_ERR_INVALID_DATA);
  EXPECT_TRUE(card.sent.empty());
}

TEST_F(GmHookTest, VerifyApduProvesThePinAgainstTheCardChallenge) {
  // The length 0x12 is 18: two bytes after the header and 16 of cryptogram, which with the 7-byte
  // header makes 25. Types 1 and 2 differ only in the fourth byte and name the application; type 5
  // has its own instruction and a fixed E1 10 in place of the id.
  struct Case {
    u32 type;
    const char *header;
    bool typeFive;
  } cases[] = {{1, "80 18 00 01 00 00 12 01 02", false},
               {2, "80 18 00 00 00 00 12 01 02", false},
               {5, "80 33 00 00 00 00 12 E1 10", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    CannedCard card;
    card.CacheDevInfo(2048);
    const Bytes r = Hex("A1A2A3A4A5A6A7A8");
    card.Answer(r);
    u8 apdu[4096];
    u32 len = 0;
    ASSERT_EQ(PlatformGMPinGenVerifyApduStd(S, 3, k.type, reinterpret_cast<const u8 *>("123456"), 6, apdu, &len), 0u);
    ASSERT_EQ(len, 25u);
    EXPECT_EQ(Bytes(apdu, apdu + 9), Hex(k.header));
    EXPECT_EQ(card.sent.back().apdu, Hex("80 50 00 00 00 00 08")) << "the challenge comes from the card, plain";
    auto plain = crypto::decrypt(crypto::Cipher::Sm4, false, PinKey("123456"), {}, Bytes(apdu + 9, apdu + 25));
    ASSERT_TRUE(plain);
    // The PIN itself is not in the command; it only keys the cipher. For types 1 and 2 the block
    // is the length 8 in two bytes, low byte first, the 8 challenge bytes, an 0x80 marker and 5
    // zeros. Type 5 enciphers the bare challenge and 8 zeros.
    Bytes expect = k.typeFive ? r : Hex("08 00");
    if (!k.typeFive) expect.insert(expect.end(), r.begin(), r.end()), expect.push_back(0x80);
    expect.resize(16, 0);
    EXPECT_EQ(*plain, expect);
  }
}

TEST_F(GmHookTest, ChangeApduCarriesTheNewPinUnderTheOldAndAMac) {
  // The plaintext is 2 length bytes, the new PIN and one marker byte, filled up to whole 16-byte
  // blocks. 13 digits give exactly 16 bytes, 14 give 17 and so 32, 29 give exactly 32, and 30
  // would need a third block and is refused. Lc adds 2 id bytes and 4 MAC bytes: 2 + 16 + 4 =
  // 0x16, 2 + 32 + 4 = 0x26.
  struct Case {
    u32 newLen;
    u32 apduLen;
    u8 lc;
    u32 rc;
  } cases[] = {{6, 29, 0x16, 0}, {13, 29, 0x16, 0}, {14, 45, 0x26, 0}, {29, 45, 0x26, 0}, {30, 0, 0, GMCOS_ERR_ARGUMENT}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.newLen);
    CannedCard card;
    card.CacheDevInfo(2048);
    const Bytes r = Hex("0102030405060708");
    card.Answer(r);
    const std::string fresh(k.newLen, '7');
    u8 apdu[4096];
    u32 len = 0;
    ASSERT_EQ(PlatformGMPinGenChangeApduStd(S, 3, 2, reinterpret_cast<const u8 *>("123456"), 6,
                                            reinterpret_cast<const u8 *>(fresh.data()), k.newLen, apdu, &len),
              k.rc);
    // The length is checked before the challenge is fetched, so a refused PIN causes no traffic at
    // all.
    if (k.rc != 0) {
      EXPECT_TRUE(card.sent.empty());
      continue;
    }
    ASSERT_EQ(len, k.apduLen);
    EXPECT_EQ(Bytes(apdu, apdu + 9), Concat({Hex("84 16 00 00 00 00"), Bytes{k.lc}, Hex("01 02")}));
    // What is not ciphertext: 7 header bytes, 2 id bytes and 4 MAC bytes.
    const u32 c = len - 13;
    auto plain = crypto::decrypt(crypto::Cipher::Sm4, false, PinKey("123456"), {}, Bytes(apdu + 9, apdu + 9 + c));
    ASSERT_TRUE(plain);
    Bytes expect = Concat({Bytes{static_cast<u8>(k.newLen), 0}, Bytes(fresh.begin(), fresh.end()), Bytes{0x80}});
    expect.resize(c, 0);
    EXPECT_EQ(*plain, expect);
    // The chaining value is the 8-byte challenge filled with zeros to one block, which ties the
    // MAC to this exchange. The MAC runs over header, id and ciphertext under the old PIN's key,
    // and its first 4 bytes end the command.
    Bytes iv = r;
    iv.resize(16, 0);
    Bytes mac = crypto::cbcMac(crypto::Cipher::Sm4, PinKey("123456"), iv, Bytes(apdu, apdu + 9 + c));
    EXPECT_EQ(Bytes(apdu + 9 + c, apdu + len), Bytes(mac.begin(), mac.begin() + 4));
  }
}

TEST_F(GmHookTest, PinTypesOtherThanUserAdminAndSharedAreRefusedBeforeAnythingIsSent) {
  for (u32 type : {0u, 3u, 4u, 6u}) {
    CannedCard card;
    u8 apdu[4096];
    u32 len = 0;
    const u8 pin[] = "123456";
    EXPECT_EQ(PlatformGMPinGenVerifyApduStd(S, 3, type, pin, 6, apdu, &len), GMCOS_ERR_ARGUMENT) << type;
    EXPECT_EQ(PlatformGMPinGenChangeApduStd(S, 3, type, pin, 6, pin, 6, apdu, &len), GMCOS_ERR_ARGUMENT) << type;
    EXPECT_TRUE(card.sent.empty());
  }
  // An application index that names no application: its failure, nothing sent.
  CannedCard card;
  u8 apdu[4096];
  u32 len = 0;
  // The resolver's own code comes back unchanged, not a general argument error.
  EXPECT_EQ(PlatformGMPinGenVerifyApduStd(S, 9, 1, reinterpret_cast<const u8 *>("1"), 1, apdu, &len), 0xE0603107u);
  EXPECT_TRUE(card.sent.empty());
}

TEST_F(GmHookTest, ConfirmationParametersComeFromTheProductConfiguration) {
  // Kind 15 reads fpConfirm[0] and kind 16 reads fpConfirm[1]. Kind 1 has no entry and still
  // succeeds, with both values zero; the 99 put in beforehand shows that they are really written.
  struct Case {
    u32 kind, timeout, enabled;
  } cases[] = {{15, 30, 1}, {16, 45, 0}, {1, 0, 0}};
  for (const Case &k : cases) {
    u32 t = 99, e = 99;
    EXPECT_EQ(PlatformGMGetConfirmUiParamCfg(S, k.kind, &t, &e), 0u);
    EXPECT_EQ(t, k.timeout) << k.kind;
    EXPECT_EQ(e, k.enabled) << k.kind;
  }
}

TEST_F(GmHookTest, DefaultApplicationParametersTakeTheConfiguredValues) {
  BlkGMDefaultAppParamTag p;
  // The 0xEE fill makes a byte that the call leaves alone visible, as in the check of userPin[8],
  // the first byte after the 8-digit PIN.
  std::memset(&p, 0xEE, sizeof p);
  ASSERT_EQ(PlatformGMGetDefaultAppParam(S, &p), 0u);
  EXPECT_STREQ(p.appName, "DEFAULTAPP");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.userPin), p.userPinLen), "11112222");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.adminPin), p.adminPinLen), "99998888");
  // SetUp sets no retry counts and no rights, so 6, 14 and 0x11 are the values the call supplies
  // itself.
  EXPECT_EQ(p.userPinRetry, 6u);
  EXPECT_EQ(p.adminPinRetry, 14u);
  EXPECT_EQ(p.createFileRights, 0x11u);
  EXPECT_EQ(p.userPin[8], 0) << "the rest of the field is zero";
  EXPECT_EQ(PlatformGMGetDefaultAppParam(S, nullptr), GM_ERR_PARAM);
}

// Initialisation (entry [7]) works through the family's application operations: tested end to end in
// tests/token/gm/bus/gm_token_init_test.cpp.

TEST_F(GmHookTest, PinConversionsAnswerBySizeQuery) {
  // With no output buffer the call only reports the size needed, and succeeds even though the
  // length passed in is 0.
  u32 len = 0;
  EXPECT_EQ(PlatformGMPinExtConvertNone(S, reinterpret_cast<const u8 *>("1234"), 4, nullptr, &len), 0u);
  EXPECT_EQ(len, 4u);
  u8 out[16];
  len = sizeof out;
  EXPECT_EQ(PlatformGMPinExtConvertSHA1(S, reinterpret_cast<const u8 *>("1234"), 4, out, &len), 0u);
  EXPECT_EQ(Bytes(out, out + len), PinKey("1234"));
  // The length is the room on entry and the size on return. The key needs 16 bytes, so 4 is
  // refused.
  len = 4;
  EXPECT_EQ(PlatformGMPinExtConvertSHA1(S, reinterpret_cast<const u8 *>("1234"), 4, out, &len), QE_ERR_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace talv::gm_testing
