// Token settings, user files and container keys that the slot library passes to the card family, end to end on
// the emulated tokens: protect key, software setting, file creation, public keys in the encrypted-key form
// (these six on the Fat token; the GM family answers each with its fixed "not offered" code), private-key
// writes, signature checks and enveloped imports (on both). Every key result is judged by OpenSSL: the token
// decrypts what OpenSSL encrypted to the written or imported key, and the slot layer's signature check takes
// what OpenSSL signed.
#include <cstring>
#include <functional>
#include <string>

#include "tests/common/crypto/asym_key_records.h"
#include "tests/slot/lib/slot_key_checks.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/slot/lib/slot_keys_fixture.h"
#include "slot/lib/slot_files.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_token.h"

namespace talv::slot_testing {
namespace {

namespace crypto = fc::crypto;

constexpr u32 kNmbq = 'N' << 24 | 'M' << 16 | 'B' << 8 | 'Q';
constexpr u32 kSm3 = 0x80000006;
constexpr u32 kNotOffered = 0xE0603001;

// Either family; the Fat token of the one product whose tokens update their protect key.
struct NmbqFamilyStack : SlotFamilyStackTest {
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    qe::fat::SetProductConfigSource([](BlkFatProductCfgTag *out) {
      const u32 rc = talv::fat_testing::ProductConfig(out);
      out->productCode = kNmbq;
      return rc;
    });
  }
};

BlkSmallAsymKeyTag Sm2Small(const crypto::Sm2KeyPair &pair, bool withPrivate) {
  return talv::testing::Sm2Record<BlkSmallAsymKeyTag>(pair, withPrivate);
}

class SlotTokenKeyOpsTest : public SlotKeysFixture<NmbqFamilyStack> {
 protected:
  void Press() { card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0}); }
  // The token decrypts what OpenSSL encrypted to `pair` with the container's key of `keySpec`.
  static void ExpectTokenDecryptsFor(u32 cnt, u32 keySpec, const crypto::Sm2KeyPair &pair) {
    const fc::Bytes message = {'f', 'o', 'r', ' ', 't', 'h', 'e', ' ', 'k', 'e', 'y'};
    const fc::Bytes cipher = *crypto::sm2Encrypt(pair.x, pair.y, message);
    fc::Bytes out(64);
    u32 len = static_cast<u32>(out.size());
    ASSERT_EQ(SlotCntDec(cnt, keySpec, 1, cipher.data(), static_cast<u32>(cipher.size()), out.data(), &len), 0u);
    out.resize(len);
    EXPECT_EQ(out, message);
  }
  // A new container with an SM2 key of `wrappingKeySpec` made on the token, and an SM2 key pair of OpenSSL's
  // enveloped for it (the SM4 session key enciphered to that key, the private value under the session key)
  // that `import` puts into the container's other key; the token then decrypts what OpenSSL encrypts to the
  // imported key.
  using Import = std::function<u32(u32 cnt, BlkCntEnvelopeTag *envelope, const BlkSmallAsymKeyTag *point)>;
  void ExpectEnvelopeImported(const char *name, u32 wrappingKeySpec, const Import &import) {
    const u32 cnt = NewContainer(name), target = wrappingKeySpec == 2 ? 1 : 2;
    ASSERT_EQ(GenKey(cnt, wrappingKeySpec, ASYM_ALG_SM2, 256), 0u);
    const BlkAsymKeyTag wrapping = PubKey(cnt, wrappingKeySpec);
    const crypto::Sm2KeyPair pair = crypto::sm2Generate();
    const fc::Bytes session = crypto::randomBytes(16);
    const fc::Bytes wrapped = *crypto::sm2Encrypt(X(wrapping), Y(wrapping), session);
    const fc::Bytes enciphered = *crypto::encrypt(crypto::Cipher::Sm4, false, session, {}, pair.d.view());
    BlkCntEnvelopeTag envelope{8, kEnvelopeSm2Wrap, wrapped.data(), static_cast<u32>(wrapped.size()),
                               enciphered.data(), static_cast<u32>(enciphered.size())};
    const BlkSmallAsymKeyTag point = Sm2Small(pair, false);
    ASSERT_EQ(import(cnt, &envelope, &point), 0u);
    EXPECT_EQ(X(PubKey(cnt, target)), pair.x);
    ExpectTokenDecryptsFor(cnt, target, pair);
  }
};

TEST_P(SlotTokenKeyOpsTest, OperationsPassedToTheFamilyReachTheTokenAndOpenSslAgrees) {
  // Arguments a family that offers the operation would take, for the rows the GM family does not offer.
  struct {
    BlkCosProtectKeyInfoTag protectInfo{};
    BlkFatProtectKeyParamTag protectKey{0, 20, {}};
    BlkFatParamTag param{{0, 0}, 0};
    BlkFileAttrTag fileAttr{1, 40, 0x1234};
    u32 list[3] = {1, 1, 2};
    BlkFatEncPubKeySpecTag spec{nullptr, 0};
    u32 file = 0, len = 0;
  } gm;
  struct Case {
    const char *name;
    std::function<void()> run;
    std::function<u32()> onGm;  // the GM family's call and its "not offered" answer; empty: run on both
  } cases[] = {
      {"SlotGetProtectKeyInfo",
       [&] {
         {
           auto lock = card_->lock();
           card_->state().protectKeyInfo = {0x12, 0x34, 0x56, 0x78, 'p', 'r', 'o', 't', 'e', 'c', 't', 'e', 'd', '-',
                                            'k', 'e', 'y', '!', 0, 0, 0, 0, 0, 0};
         }
         BlkCosProtectKeyInfoTag info{};
         ASSERT_EQ(SlotGetProtectKeyInfo(1, reinterpret_cast<u8 *>(&info)), 0u);
         EXPECT_EQ(info.word0, 0x1234u);
         EXPECT_EQ(info.word1, 0x5678u);
         EXPECT_EQ(std::string(info.rest, info.rest + 14), std::string("protected-key!"));
         EXPECT_EQ(SlotGetProtectKeyInfo(1, nullptr), 0xE0603004u);
       },
       [&] { return SlotGetProtectKeyInfo(1, reinterpret_cast<u8 *>(&gm.protectInfo)); }},
      {"SlotUpdateProtectKey",
       [&] {
         // A key of 20 bytes travels alone; the token keeps the last 20 bytes it is given.
         BlkFatProtectKeyParamTag p{};
         p.keyLen = 20;
         for (u32 i = 0; i < 20; ++i) p.key[i] = static_cast<u8>(0xA0 + i);
         Press();
         ASSERT_EQ(SlotUpdateProtectKey(1, reinterpret_cast<u8 *>(&p)), 0u);
         auto lock = card_->lock();
         EXPECT_EQ(fc::Bytes(card_->state().protectKeyInfo.begin(), card_->state().protectKeyInfo.begin() + 20),
                   fc::Bytes(p.key, p.key + 20));
       },
       [&] { return SlotUpdateProtectKey(1, reinterpret_cast<u8 *>(&gm.protectKey)); }},
      {"SlotSetParam",
       [&] {
         BlkFatParamTag param{{0, 0}, 0};
         Press();
         ASSERT_EQ(SlotSetParam(1, &param), 0u);
         auto lock = card_->lock();
         EXPECT_EQ(card_->state().softwareSetting, 0);
       },
       [&] { return SlotSetParam(1, &gm.param); }},
      {"SlotGetParam",
       [&] {
         BlkFatParamTag param{{0, 0}, 7};
         ASSERT_EQ(SlotGetParam(1, &param), 0u);
         EXPECT_EQ(param.softwareSetting, 0u) << "what the row before wrote";
         EXPECT_EQ(SlotGetParam(1, nullptr), 0xE0603004u);
       },
       [&] { return SlotGetParam(1, &gm.param); }},
      {"SlotFileCreate",
       [&] {
         BlkFileAttrTag attr{1, 40, 0x1234};
         u32 file = 0;
         ASSERT_EQ(SlotFileCreate(1, &attr, &file), 0u);
         fc::Bytes data(40);
         for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 3 + 1);
         ASSERT_EQ(SlotFileWrite(1, file, data.data(), 0, 40), 0u);
         fc::Bytes back(40);
         ASSERT_EQ(SlotFileRead(1, file, back.data(), 0, 40), 0u);
         EXPECT_EQ(back, data);
         BlkFileAttrTag odd{3, 40, 0x1235};
         EXPECT_EQ(SlotFileCreate(1, &odd, &file), 0xE0603004u) << "a kind that is neither 1 nor 2";
       },
       [&] { return SlotFileCreate(1, &gm.fileAttr, &gm.file); }},
      {"SlotCntReadEncryptedPubKey",
       [&] {
         const u32 cnt = NewContainer("Listed");
         ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
         const BlkAsymKeyTag pub = PubKey(cnt, 2);
         const u32 list[] = {1, cnt >> 16, 2};  // the family's container index
         const BlkFatEncPubKeySpecTag spec{nullptr, 0};
         u32 len = 0;
         ASSERT_EQ(SlotCntReadEncryptedPubKey(kApp, list, &spec, nullptr, &len), 0u);
         fc::Bytes out(len);
         ASSERT_EQ(SlotCntReadEncryptedPubKey(kApp, list, &spec, out.data(), &len), 0u);
         ASSERT_EQ(len, 68u);
         EXPECT_EQ(fc::Bytes(out.begin() + 4, out.begin() + 36), X(pub));
         EXPECT_EQ(fc::Bytes(out.begin() + 36, out.begin() + 68), Y(pub));
         EXPECT_EQ(SlotCntReadEncryptedPubKey(kApp, list, nullptr, out.data(), &len), 0xE0603004u);
       },
       [&] { return SlotCntReadEncryptedPubKey(kApp, gm.list, &gm.spec, nullptr, &gm.len); }},
      {"SlotCntWritePriKey",
       [&] {
         const u32 cnt = NewContainer("Written");
         const crypto::Sm2KeyPair pair = crypto::sm2Generate();
         const BlkSmallAsymKeyTag key = Sm2Small(pair, true);
         ASSERT_EQ(SlotCntWritePriKey(cnt, 1, &key), 0u);
         EXPECT_EQ(X(PubKey(cnt, 1)), pair.x);
         ExpectTokenDecryptsFor(cnt, 1, pair);
       },
       {}},
      {"SlotVerifySignHash",
       [&] {
         const crypto::Sm2KeyPair pair = crypto::sm2Generate();
         const fc::Bytes message(300, 0x4D);
         const fc::Bytes za = crypto::sm2Za(crypto::sm2DefaultId(), pair.x, pair.y);
         fc::Bytes hashed = za;
         hashed.insert(hashed.end(), message.begin(), message.end());
         const fc::Bytes good = crypto::sm2SignDigest(pair, crypto::sm3(hashed));
         fc::Bytes bad = good;
         bad[50] ^= 1;
         const BlkSmallAsymKeyTag key = Sm2Small(pair, false);
         for (const auto &[sig, want] : {std::pair<const fc::Bytes &, bool>{good, true}, {bad, false}}) {
           u32 hash = 0;
           ASSERT_EQ(SlotHashInit(1, kSm3, &hash), 0u);
           ASSERT_EQ(SlotHashData(hash, message.data(), static_cast<u32>(message.size()), 1), 0u);
           EXPECT_EQ(SlotVerifySignHash(1, &key, hash, sig.data(), 64) == 0, want);
           EXPECT_EQ(SlotHashRelease(hash), 0u);
         }
       },
       {}},
      {"SlotCntEnvImportAsymKey",
       [&] {
         // Into the exchange key, the session key wrapped to the signing key.
         ExpectEnvelopeImported("Enveloped", 2, [](u32 cnt, BlkCntEnvelopeTag *e, const BlkSmallAsymKeyTag *p) {
           return SlotCntEnvImportAsymKey(cnt, 2, e, p);
         });
       },
       {}},
      {"SlotCntEnvImportAsymKeyWithKeySpec",
       [&] {
         // Into the signing key, the session key wrapped to the exchange key; key spec 3 names no key.
         ExpectEnvelopeImported("EnvelopedSign", 1, [](u32 cnt, BlkCntEnvelopeTag *e, const BlkSmallAsymKeyTag *p) {
           EXPECT_EQ(SlotCntEnvImportAsymKeyWithKeySpec(cnt, 3, 1, e, p), 0xE0603004u);
           return SlotCntEnvImportAsymKeyWithKeySpec(cnt, 2, 1, e, p);
         });
       },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (Gm() && c.onGm) {
      EXPECT_EQ(c.onGm(), kNotOffered);
    } else {
      c.run();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SlotTokenKeyOpsTest, ::testing::Values(Family::Fat, Family::Gm), FamilyName);

}  // namespace
}  // namespace talv::slot_testing
