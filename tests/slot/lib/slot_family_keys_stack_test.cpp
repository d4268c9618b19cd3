// Container keys through the slot library on either card family: slot library, card family (Fat or GM),
// device layer, HID transport, virtual bus and the family's emulated token. Keys are generated on the token,
// signatures checked with OpenSSL itself, ciphertexts made by OpenSSL decrypted on the token.
#include <cstring>
#include <string>

#include "tests/slot/lib/slot_key_checks.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/slot/lib/slot_keys_fixture.h"

namespace talv::slot_testing {
namespace {

class SlotFamilyKeysTest : public SlotKeysFixture<SlotFamilyStackTest> {
 protected:
  // Hashes the message through a slot hash handle, signs it with the container key and verifies it through
  // the slot layer as well.
  fc::Bytes SignAndVerify(u32 cnt, u32 keySpec, u32 hashId, const fc::Bytes &message, const BlkAsymKeyTag &pub) {
    u32 hash = 0;
    EXPECT_EQ(SlotHashInit(1, hashId, &hash), 0u);
    EXPECT_EQ(SlotHashData(hash, message.data(), static_cast<u32>(message.size()), 1), 0u);
    u32 needed = 0;
    EXPECT_EQ(SlotCntSignHash(cnt, keySpec, hash, nullptr, &needed), 0u);
    fc::Bytes sig(needed);
    u32 sigLen = needed;
    const u32 rc = SlotCntSignHash(cnt, keySpec, hash, sig.data(), &sigLen);
    EXPECT_EQ(rc, 0u);
    sig.resize(rc == 0 ? sigLen : 0);
    EXPECT_EQ(SlotVerifySignHash2(1, &pub, hash, sig.data(), static_cast<u32>(sig.size())), 0u);
    EXPECT_EQ(SlotHashRelease(hash), 0u);
    return sig;
  }
};

TEST_P(SlotFamilyKeysTest, GeneratedKeysSignAndOpenSslVerifies) {
  const u32 cnt = NewContainer("Signing"), rsa = NewContainer("Rsa");
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(rsa, 2, ASYM_ALG_RSA, 1024), 0u);
  fc::Bytes message(700);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 5);
  const BlkAsymKeyTag sm2Key = PubKey(cnt, 2), rsaKey = PubKey(rsa, 2);
  ASSERT_EQ(sm2Key.type, u32(ASYM_ALG_SM2));
  ASSERT_EQ(rsaKey.length, 128u);
  EXPECT_TRUE(Sm2MessageVerifies(sm2Key, message, SignAndVerify(cnt, 2, 0x80000006, message, sm2Key)));
  EXPECT_TRUE(RsaMessageVerifies(rsaKey, "SHA256", message, SignAndVerify(rsa, 2, 0x80000003, message, rsaKey)));
}

TEST_P(SlotFamilyKeysTest, TheTokenDecryptsWhatOpenSslEncrypted) {
  const u32 cnt = NewContainer("Crypt");
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  const BlkAsymKeyTag sm2 = PubKey(cnt, 1);
  fc::Bytes message(100);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i + 1);
  const fc::Bytes cipher = *fc::crypto::sm2Encrypt(X(sm2), Y(sm2), message);
  u32 len = 0;
  ASSERT_EQ(SlotCntDec(cnt, 1, 1, cipher.data(), static_cast<u32>(cipher.size()), nullptr, &len), 0u);
  fc::Bytes out(len);
  ASSERT_EQ(SlotCntDec(cnt, 1, 1, cipher.data(), static_cast<u32>(cipher.size()), out.data(), &len), 0u);
  out.resize(len);
  EXPECT_EQ(out, message);
}

TEST_P(SlotFamilyKeysTest, CertificatesAreKeptWithTheirKey) {
  const u32 cnt = NewContainer("Cert");
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  fc::Bytes cert(900);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<u8>(i ^ 0x5A);
  ASSERT_EQ(SlotCntWriteCert(cnt, 2, cert.data(), static_cast<u32>(cert.size())), 0u);
  u32 len = 0;
  ASSERT_EQ(SlotCntReadCert(cnt, 2, nullptr, &len), 0u);
  ASSERT_EQ(len, cert.size());
  fc::Bytes back(len);
  ASSERT_EQ(SlotCntReadCert(cnt, 2, back.data(), &len), 0u);
  EXPECT_EQ(back, cert);
}

// A session key wrapped for the container's exchange key by OpenSSL, opened on the token, then used.
TEST_P(SlotFamilyKeysTest, WrappedSm4KeyRunsLikeOpenSsl) {
  const u32 cnt = NewContainer("Session");
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  const BlkAsymKeyTag exchange = PubKey(cnt, 1);
  const fc::Bytes value = fc::crypto::randomBytes(16), iv = fc::crypto::randomBytes(16);
  fc::Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(3 * i);
  const fc::Bytes wrapped = *fc::crypto::sm2Encrypt(X(exchange), Y(exchange), value);
  BlkSKeyImportInfoTag info{0, 256, 2, 1, 1024, 1, {}};
  u64 key = 0;
  ASSERT_EQ(SlotSKeyImport(cnt, &info, wrapped.data(), static_cast<u32>(wrapped.size()), &key), 0u);
  ExpectSm4LikeOpenSsl(key, value, iv, data, false, 1);
  EXPECT_EQ(SlotSKeyDestroy(key), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, SlotFamilyKeysTest, ::testing::Values(Family::Fat, Family::Gm), FamilyName);

}  // namespace
}  // namespace talv::slot_testing
