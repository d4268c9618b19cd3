// Key-pair checks against the emulated Fat token: which keyset holds the key pair of a public key (by the
// stored key, the certificate, a signature the token makes or a test text it decrypts), and removing the
// other containers of the application.
#include "slot/pkcs11/p11_key_checks.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"

namespace talv::p11_testing {
namespace {

class P11KeyChecksTest : public P11KeysFatTest {};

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
      {"private key: empty key spec", PkcsCheckKeySetForPriKey, sm2Cnt, 1, &sm2Key, kP11NoMatch},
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
