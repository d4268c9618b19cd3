// Key-pair checks against the emulated Fat token: which keyset holds the key pair of a public key (by the
// stored key, the certificate, a signature the token makes or a test text it decrypts), and removing the
// other containers of the application.
#include "slot/pkcs11/p11_guid_keysets.h"
#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"

namespace talv::p11_testing {
namespace {

using talv::pkcs11_testing::AttrBuilder;

constexpr u32 kCkaClass = 0x0, kCkaKeyType = 0x100, kCkaEncrypt = 0x104, kCkaDecrypt = 0x105,
              kCkaWrap = 0x106, kCkaUnwrap = 0x107, kCkaSign = 0x108, kCkaVerify = 0x10A, kCkaSm2X = 0x10002,
              kCkaSm2Y = 0x10003;
constexpr u32 kCkkSm2 = 0x10001;

class P11KeyChecksTest : public P11KeysFatTest {};

TEST(P11GuidKeySpecs, KeySpecFromTheTemplatesFlagsAndClass) {
  struct Case {
    const char *name;
    AttrBuilder list;
    u32 bySign, byEncrypt;
  } cases[] = {
      {"no flags", AttrBuilder(), 1, 2},
      {"sign", AttrBuilder().Bool(kCkaSign, true), 2, 2},
      {"verify", AttrBuilder().Bool(kCkaVerify, true), 2, 2},
      {"sign false", AttrBuilder().Bool(kCkaSign, false), 1, 2},
      {"encrypt", AttrBuilder().Bool(kCkaEncrypt, true), 1, 1},
      {"decrypt", AttrBuilder().Bool(kCkaDecrypt, true), 1, 1},
      {"wrap", AttrBuilder().Bool(kCkaWrap, true), 1, 1},
      {"unwrap and verify", AttrBuilder().Bool(kCkaUnwrap, true).Bool(kCkaVerify, true), 2, 1},
  };
  for (const Case &c : cases) {
    u32 keySpec = 0;
    ASSERT_EQ(GetKeySpecFromAttrBySignFlag(c.list.data(), c.list.size(), &keySpec), 0u);
    EXPECT_EQ(keySpec, c.bySign) << c.name;
    ASSERT_EQ(GetKeySpecFromAttrByEncryptFlag(c.list.data(), c.list.size(), &keySpec), 0u);
    EXPECT_EQ(keySpec, c.byEncrypt) << c.name;
  }
  struct ClassCase {
    const char *name;
    AttrBuilder list;
    u32 rc, keySpec;
  } classes[] = {
      {"public key", AttrBuilder().U32(kCkaClass, 2).Bool(kCkaVerify, true), 0, 2},
      {"private key", AttrBuilder().U32(kCkaClass, 3), 0, 1},
      {"data object", AttrBuilder().U32(kCkaClass, 0), 0xFFFFFFFF, 0},
      {"no class", AttrBuilder().Bool(kCkaSign, true), 6, 0},
  };
  for (const ClassCase &c : classes) {
    u32 keySpec = 0;
    EXPECT_EQ(GetKeySpecFromGeneralAttr(c.list.data(), c.list.size(), &keySpec), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(keySpec, c.keySpec) << c.name;
    }
  }
}

TEST_F(P11KeyChecksTest, GuidPlacementTriesContainersInOrderEachWithTheExchangeKeyFirst) {
  // One key pair in container A as signature key and in container B as exchange key.
  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const BlkAsymKeyTag record = Sm2Record(pair);
  const u32 a = Container("A"), b = Container("B");
  ASSERT_EQ(XSlotCntWriteAsymKey(a, 2, 2, &record), 0u);
  ASSERT_EQ(XSlotCntWriteAsymKey(b, 1, 2, &record), 0u);
  AttrBuilder privateTemplate;
  privateTemplate.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Add(kCkaSm2X, pair.x).Add(kCkaSm2Y, pair.y);
  u32 cnt = 0, keySpec = 0;
  ASSERT_EQ(PlatformPkcsFindKeysetForCreateCntObjByGuid(kSlot, kApp, 3, privateTemplate.data(), privateTemplate.size(),
                                                        &cnt, &keySpec),
            0u);
  EXPECT_EQ(cnt, a);
  EXPECT_EQ(keySpec, 2u);
  // Key types other than RSA and SM2 have no keyset.
  AttrBuilder otherType;
  otherType.U32(kCkaClass, 3).U32(kCkaKeyType, 3);
  EXPECT_EQ(PlatformPkcsFindKeysetForCreateCntObjByGuid(kSlot, kApp, 3, otherType.data(), otherType.size(), &cnt,
                                                        &keySpec),
            0xFFFFFFFFu);

  // A new signature key pair: B is the first container whose signature keyset is empty.
  AttrBuilder signing;
  signing.U32(kCkaClass, 2).Bool(kCkaVerify, true);
  ASSERT_EQ(PlatformPkcsFindKeysetForGenKeyPairByGuid(kSlot, kApp, signing.data(), signing.size(), &cnt, &keySpec), 0u);
  EXPECT_EQ(cnt, b);
  EXPECT_EQ(keySpec, 2u);
  // With every signature keyset taken, a container named by a UUID text is made.
  ASSERT_EQ(XSlotCntWriteAsymKey(b, 2, 2, &record), 0u);
  const size_t before = Containers().size();
  ASSERT_EQ(PlatformPkcsFindKeysetForGenKeyPairByGuid(kSlot, kApp, signing.data(), signing.size(), &cnt, &keySpec), 0u);
  EXPECT_EQ(Containers().size(), before + 1);
  const std::string name = Info(cnt).name;
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name[8], '-');

  // An unwrapped key goes to the container of the unwrapping key.
  u32 handle = 0, found = 0;
  ASSERT_EQ(MakeCntObjectHandle(1, 1, b, 3, &handle), 0u);
  ASSERT_EQ(PlatformPkcsFindKeysetForUnwrapByGuid(kSlot, kApp, handle, nullptr, 0, &found), 0u);
  EXPECT_EQ(found, b);
}

TEST_F(P11KeyChecksTest, KeysetsAreFoundByStoredKeyCertificateSignatureAndDecryption) {
  // Container1 holds the ready token's SM2 signature pair with its certificate. "Rsa" gets an RSA exchange
  // pair without a certificate, "Sm2" a token-made SM2 signature pair without one.
  const u32 ready = Container("Container1"), rsaCnt = Container("Rsa"), sm2Cnt = Container("Sm2");
  const BlkAsymKeyTag rsaRecord = RsaRecord(crypto::rsaGenerate(1024));
  ASSERT_EQ(XSlotCntWriteAsymKey(rsaCnt, 1, 2, &rsaRecord), 0u);
  ASSERT_EQ(GenKey(sm2Cnt, 2, ASYM_ALG_SM2, 256), 0u);
  const BlkAsymKeyTag readyKey = PubKey(ready, 2), rsaKey = PubKey(rsaCnt, 1), sm2Key = PubKey(sm2Cnt, 2);
  const BlkAsymKeyTag stranger = Sm2Record(crypto::sm2Generate());

  struct Case {
    const char *name;
    u32 (*check)(u32, u32, u32, u32, const BlkAsymKeyTag *);
    u32 cnt, keySpec;
    const BlkAsymKeyTag *key;
    u32 expected;
  } cases[] = {
      {"private key: stored public key matches", PkcsCheckKeySetForPriKey, sm2Cnt, 2, &sm2Key, 0},
      {"private key: certificate matches", PkcsCheckKeySetForPriKey, ready, 2, &readyKey, 0},
      {"private key: another key", PkcsCheckKeySetForPriKey, sm2Cnt, 2, &stranger, kP11NoMatch},
      {"private key: empty key pair", PkcsCheckKeySetForPriKey, sm2Cnt, 1, &sm2Key, kP11NoMatch},
      {"public key: by the certificate", PkcsCheckKeySetForPubKey, ready, 2, &readyKey, 0},
      {"public key: the token signs and the key verifies", PkcsCheckKeySetForPubKey, sm2Cnt, 2, &sm2Key, 0},
      {"public key: no private key", PkcsCheckKeySetForPubKey, sm2Cnt, 1, &sm2Key, kP11NoMatch},
      {"public key: RSA by signature", PkcsCheckKeySetForPubKey, rsaCnt, 1, &rsaKey, 0},
      {"decryption of the test text", CheckKeySetForPubKeyByEncDec, rsaCnt, 1, &rsaKey, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.check(kSlot, kApp, c.cnt, c.keySpec, c.key), c.expected) << c.name;
  // A signature by another key does not verify with this one.
  EXPECT_NE(CheckKeySetForPubKeyBySignVerify(kSlot, kApp, sm2Cnt, 2, &readyKey), 0u);
  EXPECT_NE(CheckKeySetForPubKeyBySignVerify(kSlot, kApp, sm2Cnt, 2, &readyKey), kP11NoMatch);
  // The certificate checks alone.
  EXPECT_EQ(CheckPubKeyForContainerCert(kSlot, kApp, ready, 2, &readyKey), 0u);
  EXPECT_EQ(CheckPubKeyForContainerCert(kSlot, kApp, ready, 2, &sm2Key), kP11KeysDiffer);
}

TEST_F(P11KeyChecksTest, DeletingTheOtherContainersKeepsTheChosenOne) {
  const u32 keep = Container("Keep");
  Container("Other1");
  Container("Other2");
  ASSERT_EQ(Containers().size(), 4u);
  ASSERT_EQ(PlatformPkcsDeleteOtherCnt(kSlot, kApp, keep), 0u);
  EXPECT_EQ(Containers(), std::vector<u32>{keep});
  EXPECT_EQ(std::string(Info(keep).name), "Keep");
  // With one container left there is nothing to do.
  EXPECT_EQ(PlatformPkcsDeleteOtherCnt(kSlot, kApp, 0), 0u);
  EXPECT_EQ(Containers(), std::vector<u32>{keep});
}

}  // namespace
}  // namespace talv::p11_testing
