// Session keys of a GM token end to end: made by the card and wrapped for an RSA or SM2 key of OpenSSL,
// exported again, imported plain and wrapped by the container's exchange key, and used by cipher and MAC
// streams fed in uneven pieces; every result is compared with OpenSSL's.
#include "common/crypto/qe_symm.h"
#include "token/shared/slot_key_records.h"
#include "tests/token/gm/bus/gm_keys_bus_fixture.h"
#include "token/gm/gm_keys.h"

using namespace talv::gm_testing;

namespace {

constexpr u32 kEcb = 0, kCbc = 1, kMac = 4;

Bytes Pkcs5(Bytes v, size_t block) {
  const size_t pad = block - v.size() % block;
  v.insert(v.end(), pad, static_cast<u8>(pad));
  return v;
}

class GmSessionKeysTest : public GmKeysBusTest {
 protected:
  void SetUp() override {
    GmKeysBusTest::SetUp();
    cnt_ = NewContainer("Session");
    ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt_, 1, 2, 256, 0), 0u);
  }
  u32 Init(u32 keyId, u32 encrypt, u32 mode, u32 padding, const Bytes &iv) {
    BlkGMSKeyOpParamTag p{};
    p.algorithm = SYMM_ALG_SM4, p.encrypt = encrypt, p.mode = mode, p.padding = padding;
    p.ivLen = static_cast<u32>(iv.size());
    if (!iv.empty()) std::memcpy(p.iv, iv.data(), iv.size());
    return list_.SKeyOperationInit(kSlot, 0, cnt_, keyId, &p);
  }
  // The whole stream in the given pieces, then the final step.
  Bytes Run(u32 keyId, const Bytes &in, std::initializer_list<size_t> pieces, u32 *rc) {
    Bytes out;
    size_t at = 0;
    for (size_t n : pieces) {
      u8 buf[4096];
      u32 len = sizeof buf;
      *rc = list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, in.data() + at, static_cast<u32>(n), buf, &len);
      if (*rc != 0) return {};
      out.insert(out.end(), buf, buf + len);
      at += n;
    }
    u8 last[64];
    u32 len = sizeof last;
    *rc = list_.SKeyOperationFinal(kSlot, 0, cnt_, keyId, last, &len);
    out.insert(out.end(), last, last + (*rc == 0 ? len : 0));
    return out;
  }
  // A session key created by the card, unwrapped here with OpenSSL.
  Bytes CreateForSm2(u32 *keyId, u32 mode = kCbc) {
    const BlkAsymKeyTag wrapping = Sm2Record(outside_, false);
    u8 out[256];
    u32 len = sizeof out;
    EXPECT_EQ(list_.SKeyCreate(kSlot, 0, cnt_, SYMM_ALG_SM4, mode, &wrapping, out, &len, keyId), 0u);
    EXPECT_EQ(len, 96u + 16u);
    return crypto::sm2Decrypt(outside_, Bytes(out, out + len)).value_or(Bytes{});
  }

  u32 cnt_ = 0;
  crypto::Sm2KeyPair outside_ = crypto::sm2Generate();
};

TEST_F(GmSessionKeysTest, CreatedKeysEncryptLikeOpenSsl) {
  u32 keyId = 0;
  const Bytes key = CreateForSm2(&keyId);
  ASSERT_EQ(key.size(), 16u);
  const Bytes iv(16, 0x0A), plain(157, 0x5B);
  ASSERT_EQ(Init(keyId, 1, kCbc, 1, iv), 0u);
  u32 rc = 0;
  const Bytes cipher = Run(keyId, plain, {20, 37, 100}, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(cipher, *crypto::encrypt(crypto::Cipher::Sm4, true, key, iv, Pkcs5(plain, 16)));
  // And back, the padding removed on the host.
  ASSERT_EQ(Init(keyId, 0, kCbc, 1, iv), 0u);
  EXPECT_EQ(Run(keyId, cipher, {16, 100, 44}, &rc), plain);
  EXPECT_EQ(rc, 0u);
}

TEST_F(GmSessionKeysTest, RsaWrappedKeysAndExport) {
  static const crypto::RsaKey outside = crypto::rsaGenerate(1024);
  const BlkAsymKeyTag wrapping = RsaPublicRecord(outside);
  u8 out[256];
  u32 len = 0, keyId = 0;
  // Sizes are answered before the card makes a key.
  ClearLog();
  EXPECT_EQ(list_.SKeyCreate(kSlot, 0, cnt_, SYMM_ALG_SM4, kEcb, &wrapping, nullptr, &len, &keyId), 0u);
  EXPECT_EQ(len, 128u);
  len = 100;
  EXPECT_EQ(list_.SKeyCreate(kSlot, 0, cnt_, SYMM_ALG_SM4, kEcb, &wrapping, out, &len, &keyId), 0xE060300Cu);
  EXPECT_EQ(Seen(), 0u);
  len = sizeof out;
  ASSERT_EQ(list_.SKeyCreate(kSlot, 0, cnt_, SYMM_ALG_SM4, kEcb, &wrapping, out, &len, &keyId), 0u);
  ASSERT_EQ(len, 128u);
  const Bytes block = *crypto::rsaPrivateRaw(outside, Bytes(out, out + 128));
  EXPECT_EQ(block[1], 2);
  const Bytes key(block.end() - 16, block.end());
  // Exported again for an SM2 key: an ECCCIPHERBLOB (coordinates in 64-byte fields).
  const BlkAsymKeyTag sm2 = Sm2Record(outside_, false);
  len = sizeof out;
  ASSERT_EQ(list_.SKeyExport(kSlot, 0, cnt_, keyId, 0, &sm2, out, &len), 0u);
  ASSERT_EQ(len, 164u + 16u);
  const Bytes c1c3c2 = Join(Join(Bytes(out + 32, out + 64), Bytes(out + 96, out + 160)), Bytes(out + 164, out + 180));
  EXPECT_EQ(crypto::sm2Decrypt(outside_, c1c3c2), key);
  // The key works: ECB without padding.
  const Bytes plain(48, 0x77);
  ASSERT_EQ(Init(keyId, 1, kEcb, 0, {}), 0u);
  u32 rc = 0;
  EXPECT_EQ(Run(keyId, plain, {48}, &rc), *crypto::encrypt(crypto::Cipher::Sm4, false, key, {}, plain));
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(list_.SKeyDestroy(kSlot, 0, cnt_, keyId), 0u);
  EXPECT_EQ(list_.SKeyDestroy(kSlot, 0, cnt_, keyId), 0xE0616A88u);
}

TEST_F(GmSessionKeysTest, ImportedKeysPlainAndWrapped) {
  const Bytes key = crypto::randomBytes(16), iv(16, 0x01), plain(64, 0x3C);
  const Bytes cipher = *crypto::encrypt(crypto::Cipher::Sm4, true, key, iv, plain);
  BlkSKeyImportInfoTag info{};
  info.keySpec = 1, info.algorithm = SYMM_ALG_SM4, info.usage = kCbc;
  // Method 1: the key as it is; method 2: X || Y || HASH || C for the container's exchange key.
  const BlkAsymKeyTag exchange = PublicKey(cnt_, 1);
  const Bytes wrapped = *crypto::sm2Encrypt(X(exchange), Y(exchange), key);
  struct Case {
    const char *name;
    u32 method;
    Bytes data;
  } cases[] = {{"plain", 1, key}, {"wrapped by the exchange key", 2, wrapped}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    info.method = c.method;
    u32 keyId = 0;
    ASSERT_EQ(list_.SKeyImport(kSlot, 0, cnt_, &info, c.data.data(), static_cast<u32>(c.data.size()), &keyId), 0u);
    ASSERT_EQ(Init(keyId, 0, kCbc, 0, iv), 0u);
    u32 rc = 0;
    EXPECT_EQ(Run(keyId, cipher, {5, 59}, &rc), plain);
    EXPECT_EQ(rc, 0u);
  }
  info.method = 3;
  u32 keyId = 0;
  EXPECT_EQ(list_.SKeyImport(kSlot, 0, cnt_, &info, key.data(), 16, &keyId), 0xE0603001u);
  // A wrapped key shorter than its coordinates and hash would underflow the cipher length.
  info.method = 2;
  EXPECT_EQ(list_.SKeyImport(kSlot, 0, cnt_, &info, wrapped.data(), 96, &keyId), 0xE0603004u);
}

TEST_F(GmSessionKeysTest, MacOnTheCardIsTheCbcLastBlock) {
  u32 keyId = 0;
  const Bytes key = CreateForSm2(&keyId, kMac);
  const Bytes iv(16, 0), data(64, 0x21);
  ASSERT_EQ(Init(keyId, 1, kMac, 0, iv), 0u);
  u32 rc = 0;
  const Bytes mac = Run(keyId, data, {7, 25, 32}, &rc);
  ASSERT_EQ(rc, 0u);
  const Bytes all = *crypto::encrypt(crypto::Cipher::Sm4, true, key, iv, data);
  EXPECT_EQ(mac, Bytes(all.end() - 16, all.end()));
}

// What Update sends and keeps back, and what Final says about the rest.
TEST_F(GmSessionKeysTest, UpdateKeepsBackWhatTheFinalStepNeeds) {
  u32 keyId = 0;
  const Bytes key = CreateForSm2(&keyId);
  const Bytes iv(16, 0x02);
  u8 out[64];
  u32 len = 0;
  ASSERT_EQ(Init(keyId, 1, kCbc, 0, iv), 0u);
  // 20 bytes: 16 go out, 4 stay.
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, iv.data(), 20, nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = 8;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, Bytes(20, 1).data(), 20, out, &len), 0xE060300Cu);
  EXPECT_EQ(len, 16u);
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, Bytes(20, 1).data(), 20, out, &len), 0u);
  EXPECT_EQ(len, 16u);
  // No out: the block size. An unpadded rest of 4 bytes fails the operation.
  EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, cnt_, keyId, nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, cnt_, keyId, out, &len), 0xE0603004u);

  // A padded decryption of exactly 32 bytes: 16 go out, the last block waits for the padding removal.
  ASSERT_EQ(Init(keyId, 0, kCbc, 1, iv), 0u);
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, Bytes(32, 9).data(), 32, out, &len), 0u);
  EXPECT_EQ(len, 16u);
  // A decryption whose rest is not a whole block still ends the card's stream (over the next whole block),
  // and fails.
  ASSERT_EQ(Init(keyId, 0, kCbc, 0, iv), 0u);
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, Bytes(5, 9).data(), 5, out, &len), 0u);
  EXPECT_EQ(len, 0u);
  ClearLog();
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, cnt_, keyId, out, &len), 0xE0603004u);
  EXPECT_EQ(Seen({0x80, 0xB2}), 1u) << Log();
}

// Data go to the card in the largest whole-block pieces a command carries; a card whose command size
// leaves no whole block is refused instead of looping.
TEST_F(GmSessionKeysTest, PiecesFollowTheCardsCommandSize) {
  u32 keyId = 0;
  const Bytes key = CreateForSm2(&keyId);
  const Bytes plain(10005, 0x61);
  ASSERT_EQ(Init(keyId, 1, kEcb, 0, {}), 0u);
  ClearLog();
  std::vector<u8> out(10005);
  u32 len = 10005;
  ASSERT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, plain.data(), 10005, out.data(), &len), 0u);
  EXPECT_EQ(len, 10000u);  // 5 bytes wait for the final step
  // (2048 - 32) rounded down to whole blocks is 2016: five pieces for 10000 bytes.
  EXPECT_EQ(Seen({0x80, 0xA8}), 5u) << Log();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10000),
            *crypto::encrypt(crypto::Cipher::Sm4, false, key, {}, Bytes(plain.begin(), plain.begin() + 10000)));
  {
    auto lock = card_->lock();
    card_->state().maxCommandData = 40;
  }
  ASSERT_EQ(gmSetEvent(Context(), 0x08), 0u);  // the token information is read again
  len = 10005;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, plain.data(), 100, out.data(), &len), 0xE0602001u);
}

TEST_F(GmSessionKeysTest, RegisteredIdsAndUnknownKeys) {
  EXPECT_EQ(list_.SKeyCreate2(kSlot, 0, cnt_, 0, kCbc, 77), 0u);
  EXPECT_EQ(list_.SKeyCreate2(kSlot, 0, cnt_, 0, kCbc, 77), 0xE0600012u);
  EXPECT_EQ(list_.SKeyCreate2(kSlot, 0, cnt_, 0, 2, 78), 0xE0603004u);
  u8 out[16];
  u32 len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, 99, out, 16, out, &len), 0xE0600008u);
}

}  // namespace
