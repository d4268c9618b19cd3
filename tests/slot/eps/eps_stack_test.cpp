// The e-seal extension end to end: XSlot, slot library, Fat family, secure messaging, HID transport, virtual
// bus and the emulated Fat token, whose card log shows every command as the card received it. Ciphertexts and
// MACs are checked with OpenSSL's SM4.
#include <openssl/evp.h>

#include <cstring>

#include "sim/fatcard/crypto.h"
#include "slot/eps/eps.h"
#include "slot/eps/eps_commands.h"
#include "slot/xslot/xslot.h"
#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::slot_testing {
namespace {

namespace crypto = fc::crypto;

constexpr u32 kFail = 0x0A000001;

fc::Bytes Sm4(bool encrypt, bool cbc, fc::ByteView key, fc::ByteView iv, fc::ByteView data) {
  auto out = encrypt ? crypto::encrypt(crypto::Cipher::Sm4, cbc, key, iv, data)
                     : crypto::decrypt(crypto::Cipher::Sm4, cbc, key, iv, data);
  return out.value_or(fc::Bytes{});
}

// SKF handles of the ready token: its application and container record 1 ("Container1", with the SM2 pair
// of key file 0x9000).
class EpsStackTest : public talv::skf_testing::SkfStackTest {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    PlugReadyToken();
    StartSkf();
    u64 magic = 0;
    ASSERT_EQ(qe::skf::SkfGetDevSlotMagic(1, &magic), 0u);
    ASSERT_EQ(qe::skf::SkfNewDevHandle({0, 1, magic}, &dev_), 0u);
    qe::skf::BlkSkfAppNodeTag app;
    app.device = dev_;
    app.slot = 1;
    std::strcpy(app.name, "BankApp");
    app.slotApp = 1;
    ASSERT_EQ(qe::skf::SkfNewAppHandle(app, &app_), 0u);
    ASSERT_EQ(qe::skf::SkfNewCntHandle({0, dev_, app_, 1, 1, 0x10001}, &cnt_), 0u);
  }
  void VerifyPin() { ASSERT_EQ(XSlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6), 0u); }
  void *App() const { return qe::skf::SkfHandleOut(app_); }
  void *Cnt() const { return qe::skf::SkfHandleOut(cnt_); }

  // The EPS commands the card received since the last call (CLA 80 and an e-seal instruction).
  std::vector<fc::Bytes> TakeEpsCommands() {
    auto lock = card_->lock();
    std::vector<fc::Bytes> seen;
    for (const fc::LoggedCommand &l : card_->engine().log()) {
      auto c = fc::parseCommand(l.command);
      if (c && fc::EpsApplet::handles(*c)) seen.push_back(l.command);
    }
    card_->engine().clearLog();
    return seen;
  }
  std::vector<u8> TakeInstructions() {
    std::vector<u8> ins;
    for (const fc::Bytes &c : TakeEpsCommands()) ins.push_back(c[1]);
    return ins;
  }

  u64 dev_ = 0, app_ = 0, cnt_ = 0;
};

fc::Bytes Pattern(size_t n, u8 seed) {
  fc::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 31 + seed);
  return b;
}

TEST_F(EpsStackTest, SealDataIsWrittenInWholeBlocksAndReadBackWithoutItsPadding) {
  VerifyPin();
  const fc::Bytes seal = Pattern(2048, 5);
  EXPECT_EQ(EPS_WriteESealData(App(), seal.data(), 2048), 0u);
  {
    fc::Bytes expected = fc::fromHex("803E0000000804" "0000" "0800");
    expected.insert(expected.end(), seal.begin(), seal.end());
    EXPECT_EQ(TakeEpsCommands(), std::vector<fc::Bytes>{expected});
  }
  for (u32 len : {2040u, 2049u, 4096u}) {
    EXPECT_EQ(EPS_WriteESealData(App(), seal.data(), len), kFail) << len;
  }
  EXPECT_EQ(EPS_WriteESealData(App(), nullptr, 16), kFail);
  EXPECT_TRUE(TakeEpsCommands().empty());

  u32 len = 0;
  EXPECT_EQ(EPS_ReadESealData(App(), 0xA4, 0, nullptr, &len), 0xE0500007u);
  EXPECT_EQ(EPS_ReadESealData(App(), 0xA2, 0, nullptr, nullptr), kFail);
  EXPECT_TRUE(TakeEpsCommands().empty());
  // The size query answers the padded length the card sent.
  ASSERT_EQ(EPS_ReadESealData(App(), 0xA2, 0, nullptr, &len), 0u);
  EXPECT_EQ(len, 2064u);
  fc::Bytes back(len);
  ASSERT_EQ(EPS_ReadESealData(App(), 0xA6, 0, back.data(), &len), 0u);
  back.resize(len);
  EXPECT_EQ(back, seal);
  EXPECT_EQ(TakeEpsCommands(), (std::vector<fc::Bytes>{fc::fromHex("803C000000000400" "0080A2"),
                                                        fc::fromHex("803C000000000400" "0080A6")}));
}

TEST_F(EpsStackTest, EncryptionAndDecryptionRunInPartsOf2048BytesAndMatchOpenSsl) {
  VerifyPin();
  const fc::Bytes key = Pattern(16, 9), iv = Pattern(16, 77);
  struct Case {
    u32 length;
    std::vector<u8> encryptIns;  // after the key load and the start command
  } cases[] = {
      {0, {0xA6}},
      {16, {0xA6}},
      {2048, {0xA6}},
      {2064, {0xA8, 0xAA}},
      {4096, {0xA8, 0xAA}},
      {6144, {0xA8, 0xA8, 0xAA}},
  };
  for (bool cbc : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << (cbc ? "CBC " : "ECB ") << c.length);
      const fc::Bytes plain = Pattern(c.length, static_cast<u8>(c.length));
      const u32 alg = cbc ? kEpsSm4Cbc : kEpsSm4Ecb;
      const u8 *ivp = cbc ? iv.data() : nullptr;
      const u32 ivLen = cbc ? 16 : 0;
      fc::Bytes cipher(c.length + 16);
      u32 cipherLen = static_cast<u32>(cipher.size());
      ASSERT_EQ(EPS_Encrypt(App(), 0xA2, alg, ivp, ivLen, 1, key.data(), 16, plain.data(), c.length,
                            cipher.data(), &cipherLen),
                0u);
      cipher.resize(cipherLen);
      EXPECT_EQ(cipher, Sm4(true, cbc, key, iv, plain));
      std::vector<u8> expected{0xC3, 0xA4};
      expected.insert(expected.end(), c.encryptIns.begin(), c.encryptIns.end());
      EXPECT_EQ(TakeInstructions(), expected);

      fc::Bytes back(c.length + 16);  // never empty: a null output buffer is a size query
      u32 backLen = static_cast<u32>(back.size());
      ASSERT_EQ(EPS_Decrypt(App(), 0xA2, alg, ivp, ivLen, 1, key.data(), 16, cipher.data(), c.length,
                            back.data(), &backLen),
                0u);
      back.resize(backLen);
      EXPECT_EQ(back, plain);
      std::vector<u8> decryptIns{0xC3, 0xAC};
      for (u8 ins : c.encryptIns) decryptIns.push_back(ins == 0xA6 ? 0xAE : ins == 0xA8 ? 0xB0 : 0xB2);
      EXPECT_EQ(TakeInstructions(), decryptIns);
    }
  }
}

TEST_F(EpsStackTest, ArgumentsAreRefusedBeforeAnyCommandWhereTheyCanBe) {
  VerifyPin();
  const fc::Bytes key = Pattern(16, 1), iv(16, 0), data = Pattern(32, 2);
  fc::Bytes out(64);
  u32 outLen = 64;
  struct Case {
    const char *name;
    u32 keyType, alg;
    const u8 *iv;
    u32 ivLen, keyLen, dataLen;
    u32 *outLen;
    u32 expected;
  } cases[] = {
      {"key type A4", 0xA4, kEpsSm4Ecb, nullptr, 0, 16, 32, &outLen, 0xE0500007},
      {"no length word", 0xA2, kEpsSm4Ecb, nullptr, 0, 16, 32, nullptr, kFail},
      {"ECB with an IV", 0xA2, kEpsSm4Ecb, iv.data(), 16, 16, 32, &outLen, kFail},
      {"CBC without an IV", 0xA2, kEpsSm4Cbc, nullptr, 0, 16, 32, &outLen, kFail},
      {"CBC with an empty IV", 0xA2, kEpsSm4Cbc, iv.data(), 0, 16, 32, &outLen, kFail},
      {"data not whole blocks", 0xA2, kEpsSm4Ecb, nullptr, 0, 16, 31, &outLen, kFail},
      {"15-byte key value", 0xA2, kEpsSm4Ecb, nullptr, 0, 15, 32, &outLen, kFail},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(EPS_Encrypt(App(), c.keyType, c.alg, c.iv, c.ivLen, 1, key.data(), c.keyLen, data.data(),
                          c.dataLen, out.data(), c.outLen),
              c.expected)
        << c.name;
    EXPECT_TRUE(TakeEpsCommands().empty()) << c.name;
  }
  // MAC: only SM4-CBC with an IV.
  EXPECT_EQ(EPS_Mac(App(), 0xA2, kEpsSm4Ecb, iv.data(), 16, 1, key.data(), 16, data.data(), 32, out.data(),
                    &outLen),
            kFail);
  EXPECT_EQ(EPS_Mac(App(), 0xA2, kEpsSm4Cbc, nullptr, 0, 1, key.data(), 16, data.data(), 32, out.data(),
                    &outLen),
            kFail);
  EXPECT_TRUE(TakeEpsCommands().empty());

  // A caller's room shorter than the data is refused after the start (the card's operation is running).
  outLen = 16;
  EXPECT_EQ(EPS_Encrypt(App(), 0xA2, kEpsSm4Ecb, nullptr, 0, 1, key.data(), 16, data.data(), 32, out.data(),
                        &outLen),
            kFail);
  // A size query answers the data length.
  outLen = 0;
  EXPECT_EQ(EPS_Encrypt(App(), 0xA2, kEpsSm4Ecb, nullptr, 0, 1, key.data(), 16, data.data(), 32, nullptr,
                        &outLen),
            0u);
  EXPECT_EQ(outLen, 32u);
}

TEST_F(EpsStackTest, MacIsOpenSslsSm4CbcMacInOneCommand) {
  VerifyPin();
  const fc::Bytes key = Pattern(16, 3), iv = Pattern(16, 4), data = Pattern(4080, 6);
  fc::Bytes mac(16);
  u32 macLen = 16;
  ASSERT_EQ(EPS_Mac(App(), 0xA6, kEpsSm4Cbc, iv.data(), 16, 1, key.data(), 16, data.data(), 4080, mac.data(),
                    &macLen),
            0u);
  const fc::Bytes chain = Sm4(true, true, key, iv, data);
  EXPECT_EQ(mac, fc::Bytes(chain.end() - 16, chain.end()));
  EXPECT_EQ(TakeInstructions(), (std::vector<u8>{0xC3, 0xBC, 0xBE}));
  // More than one command can carry is refused.
  const fc::Bytes more = Pattern(4096, 6);
  EXPECT_EQ(EPS_Mac(App(), 0xA6, kEpsSm4Cbc, iv.data(), 16, 1, key.data(), 16, more.data(), 4096, mac.data(),
                    &macLen),
            kFail);
  EXPECT_TRUE(TakeEpsCommands().empty());
  // A caller's MAC buffer shorter than the card's answer is never overrun.
  u8 small[8] = {};
  u32 smallLen = sizeof small;
  EXPECT_EQ(EPS_Mac(App(), 0xA6, kEpsSm4Cbc, iv.data(), 16, 1, key.data(), 16, data.data(), 32, small,
                    &smallLen),
            kFail);
  EXPECT_EQ(smallLen, 16u);
}

TEST_F(EpsStackTest, ImportedKeyIsOpenedWithTheContainersSm2KeyAndUsedByItsType) {
  VerifyPin();
  std::optional<fc::CardKey> pair;
  {
    auto lock = card_->lock();
    pair = card_->os().loadPrivateKey(0x9000);
  }
  ASSERT_TRUE(pair && !pair->rsa);
  const fc::Bytes sessionKey = Pattern(16, 42);
  auto c1c3c2 = crypto::sm2Encrypt(pair->sm2.x, pair->sm2.y, sessionKey);
  ASSERT_TRUE(c1c3c2);
  // ECCCIPHERBLOB: X[64], Y[64], HASH[32], CipherLen, Cipher.
  std::vector<u8> blob(164 + 16, 0);
  std::memcpy(blob.data() + 32, c1c3c2->data(), 32);
  std::memcpy(blob.data() + 96, c1c3c2->data() + 32, 32);
  std::memcpy(blob.data() + 128, c1c3c2->data() + 64, 32);
  const u32 cipherLen = 16;
  std::memcpy(blob.data() + 160, &cipherLen, 4);
  std::memcpy(blob.data() + 164, c1c3c2->data() + 96, 16);

  EXPECT_EQ(EPS_ImportSymmKey(Cnt(), 0xA4, blob.data()), 0xE0500007u);
  EXPECT_EQ(EPS_ImportSymmKey(Cnt(), 0xA2, nullptr), kFail);
  EXPECT_TRUE(TakeEpsCommands().empty());
  ASSERT_EQ(EPS_ImportSymmKey(Cnt(), 0xA2, blob.data()), 0u);
  {
    // Byte for byte: the Fat token's application and container ids are 0.
    fc::Bytes expected = fc::fromHex("80A080A2000084" "0000" "0000" "00000403" "00000078" "00000100");
    expected.insert(expected.end(), c1c3c2->begin(), c1c3c2->begin() + 96);
    for (u8 b : fc::fromHex("00000010")) expected.push_back(b);
    expected.insert(expected.end(), c1c3c2->begin() + 96, c1c3c2->end());
    EXPECT_EQ(TakeEpsCommands(), std::vector<fc::Bytes>{expected});
  }
  // Without a key load the operation uses the imported key under its type's reference.
  const fc::Bytes plain = Pattern(64, 8);
  fc::Bytes cipher(64);
  u32 len = 64;
  ASSERT_EQ(EPS_Encrypt(App(), 0xA2, kEpsSm4Ecb, nullptr, 0, 0, nullptr, 0, plain.data(), 64, cipher.data(),
                        &len),
            0u);
  EXPECT_EQ(cipher, Sm4(true, false, sessionKey, {}, plain));
  const std::vector<fc::Bytes> sent = TakeEpsCommands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], fc::fromHex("80A40000000014" "0000FFFF80A2" "00000401" "0000" "0000000000000000"));
  // A key type nothing was imported for is the card's refusal.
  EXPECT_EQ(EPS_Encrypt(App(), 0xA6, kEpsSm4Ecb, nullptr, 0, 0, nullptr, 0, plain.data(), 64, cipher.data(),
                        &len),
            kFail);
}

TEST_F(EpsStackTest, CardAndHandleFailuresMapToTheExtensionsCodes) {
  const fc::Bytes seal(16, 1);
  // No PIN verified: the card answers 6982.
  EXPECT_EQ(EPS_WriteESealData(App(), seal.data(), 16), 0xE0500001u);
  std::vector<u8> blob(164 + 16, 0);
  blob[160] = 16;
  EXPECT_EQ(EPS_ImportSymmKey(Cnt(), 0xA2, blob.data()), 0xE0500001u);
  // A handle that is no longer open, or of another kind.
  u32 len = 0;
  void *app = App();
  ASSERT_EQ(qe::skf::SkfCloseAppHandle(app_), 0u);  // closes its container too
  EXPECT_EQ(EPS_ReadESealData(app, 0xA2, 0, nullptr, &len), 0xE0500006u);
  EXPECT_EQ(EPS_ImportSymmKey(Cnt(), 0xA2, blob.data()), 0xE0500005u);
  EXPECT_EQ(EPS_ImportSymmKey(qe::skf::SkfHandleOut(dev_), 0xA2, blob.data()), 0xE0500005u);
  ASSERT_EQ(qe::skf::SkfNewAppHandle({0, dev_, 1, "BankApp", 1}, &app_), 0u);
  ASSERT_EQ(qe::skf::SkfNewCntHandle({0, dev_, app_, 1, 1, 0x10001}, &cnt_), 0u);
  // Another card status.
  VerifyPin();
  EXPECT_EQ(EPS_ImportSymmKey(Cnt(), 0xA2, blob.data()), kFail);
  // A cipher that no command could carry is refused before it is sent.
  const u32 huge = qe::eps::kMaxImportCipher + 1;
  std::memcpy(blob.data() + 160, &huge, 4);
  TakeEpsCommands();
  EXPECT_EQ(EPS_ImportSymmKey(Cnt(), 0xA2, blob.data()), kFail);
  EXPECT_TRUE(TakeEpsCommands().empty());
}

TEST_F(EpsStackTest, XSendApduPassesACommandThroughTheSecureChannel) {
  VerifyPin();
  const fc::Bytes seal(16, 7);
  ASSERT_EQ(EPS_WriteESealData(App(), seal.data(), 16), 0u);
  const fc::Bytes read = fc::fromHex("803C000000000400" "0080A2");
  u8 answer[64];
  u32 answerLen = sizeof answer;
  ASSERT_EQ(XSendApdu(1, read.data(), static_cast<u32>(read.size()), answer, &answerLen), 0u);
  EXPECT_EQ(answerLen, 32u);
  auto lock = card_->lock();
  ASSERT_FALSE(card_->engine().log().empty());
  EXPECT_TRUE(card_->engine().log().back().wrapped);
}

}  // namespace
}  // namespace talv::slot_testing
