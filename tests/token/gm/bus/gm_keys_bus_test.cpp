// Container keys of a GM token end to end: generation in the standard and vendor forms, signing on the card
// checked with OpenSSL, encryption on the host and decryption on the card, certificates through the cache,
// plain and enveloped imports (an SM2 envelope for the exchange key, an RSA-4096 pair in three parts).
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_symm.h"
#include "tests/common/crypto/rsa_pkcs1.h"
#include "tests/token/gm/bus/gm_keys_bus_fixture.h"
#include "token/gm/gm_keys.h"

using namespace talv::gm_testing;
using talv::testing::Pkcs1DigestInfo;
using talv::testing::RsaPkcs1Holds;

namespace {

constexpr u32 kRsa = 1, kSm2 = 2;

Bytes LeftPad(const Bytes &v, size_t n) {
  Bytes out(n > v.size() ? n - v.size() : 0, 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
Bytes LeftPad(const sim::fatcard::SecretBytes &v, size_t n) {
  return LeftPad(Bytes(v.view().begin(), v.view().end()), n);
}

// One RSA-4096 key of OpenSSL's for the whole program: making one takes seconds under the sanitizers.
const crypto::RsaKey &Rsa4096() {
  static const crypto::RsaKey key = crypto::rsaGenerate(4096);
  return key;
}

class GmCntKeysTest : public GmKeysBusTest {
 protected:
  Bytes Sign(u32 cnt, u32 keySpec, u32 hashId, const Bytes &data, u32 *rc) {
    u8 sig[512];
    u32 len = sizeof sig;
    *rc = list_.CntSign1G(kSlot, 0, cnt, keySpec, hashId, data.data(), static_cast<u32>(data.size()), 0, sig, &len);
    return *rc == 0 ? Bytes(sig, sig + len) : Bytes{};
  }
  // Signs a SHA-256 (RSA) or SM3 (SM2) digest with the container's key and checks it with OpenSSL.
  void SignAndCheck(u32 cnt, u32 keySpec) {
    const BlkAsymKeyTag pub = PublicKey(cnt, keySpec);
    const Bytes message{'p', 'a', 'y'};
    u32 rc = 0;
    if (pub.type == ASYM_ALG_SM2) {
      const Bytes e = crypto::sm3(message);
      const Bytes sig = Sign(cnt, keySpec, HASH_ALG_SM3, e, &rc);
      ASSERT_EQ(rc, 0u);
      EXPECT_TRUE(crypto::sm2VerifyDigest(X(pub), Y(pub), e, sig));
      EXPECT_EQ(list_.CntVerifySig1G(kSlot, &pub, HASH_ALG_SM3, e.data(), 32, sig.data(), 64), 0u);
    } else {
      const Bytes digest = crypto::digest("SHA256", message);
      const Bytes sig = Sign(cnt, keySpec, HASH_ALG_SHA256, digest, &rc);
      ASSERT_EQ(rc, 0u);
      EXPECT_TRUE(RsaPkcs1Holds(pub, Pkcs1DigestInfo("SHA256", digest), sig));
    }
  }
  Bytes Encrypt(u32 cnt, u32 keySpec, u32 final, const Bytes &in, u32 *rc) {
    Bytes out(in.size() + 600);
    u32 len = static_cast<u32>(out.size());
    *rc = list_.CntEnc(kSlot, 0, cnt, keySpec, final, 0, in.data(), static_cast<u32>(in.size()), out.data(), &len);
    out.resize(*rc == 0 ? len : 0);
    return out;
  }
  Bytes Decrypt(u32 cnt, u32 keySpec, const Bytes &in, u32 *rc) {
    Bytes out(in.size() + 16);
    u32 len = static_cast<u32>(out.size());
    *rc = list_.CntDec(kSlot, 0, cnt, keySpec, 0, in.data(), static_cast<u32>(in.size()), out.data(), &len);
    out.resize(*rc == 0 ? len : 0);
    return out;
  }
};

TEST_F(GmCntKeysTest, GeneratedKeysSignAndOpenSslVerifies) {
  struct Case {
    const char *name;
    u32 keySpec, algorithm, bits, extended;
    Bytes signCommand;  // the standard command that signs, or empty for the vendor private-key operation
  } cases[] = {
      {"RSA-2048 signing key", 2, kRsa, 2048, 0, {0x80, 0x58}},
      {"SM2 signing key", 2, kSm2, 256, 0, {0x80, 0x74}},
      {"RSA-1024 exchange key, vendor form", 1, kRsa, 1024, 0, {}},
      {"SM2 signing key in extended mode, vendor form", 2, kSm2, 256, 1, {}},
      {"RSA-4096 signing key, signed with the raw private-key operation", 2, kRsa, 4096, 0, {}},
  };
  u32 n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Gen" + std::to_string(n++);
    const u32 cnt = NewContainer(name.c_str());
    ASSERT_EQ(list_.SetExtApduMode(kSlot, c.extended), 0u);
    if (c.bits == 4096) {
      // The card hands out the prepared key instead of making one while the host waits for its answer.
      auto lock = card_->lock();
      card_->os().preparedRsaKeys.push_back(Rsa4096());
    }
    ClearLog();
    ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, c.keySpec, c.algorithm, c.bits, 0), 0u);
    const bool vendorGen = c.extended == 1 || c.keySpec == 1;
    EXPECT_EQ(Seen({0x80, 0x54}) + Seen({0x80, 0x70}), vendorGen ? 0u : 1u) << Log();
    // The public key comes from the container record, and is the card's.
    ClearLog();
    const BlkAsymKeyTag pub = PublicKey(cnt, c.keySpec);
    EXPECT_EQ(Seen(), 0u);
    const gc::GmKeyPair &cardKey = *(c.keySpec == 2 ? CardContainer(name)->sign : CardContainer(name)->exchange);
    if (c.algorithm == kRsa) EXPECT_EQ(RsaN(pub), cardKey.rsaKey.n);
    else EXPECT_EQ(X(pub), cardKey.sm2.x);
    ClearLog();
    SignAndCheck(cnt, c.keySpec);
    if (!c.signCommand.empty()) EXPECT_EQ(Seen(c.signCommand), 1u) << Log();
    else EXPECT_EQ(Seen({0x80, 0x58}) + Seen({0x80, 0x74}), 0u) << Log();
  }
  ASSERT_EQ(list_.SetExtApduMode(kSlot, 0), 0u);
}

TEST_F(GmCntKeysTest, AContainerKeepsOneAlgorithm) {
  const u32 cnt = NewContainer("Mixed");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 2, kSm2, 256, 0), 0u);
  EXPECT_EQ(list_.CntGenKey(kSlot, 0, cnt, 1, kRsa, 1024, 0), 0xE060310Du);
  EXPECT_EQ(list_.CntGenKey(kSlot, 0, cnt, 1, kSm2, 256, 0), 0u);
  EXPECT_EQ(list_.CntGenKey(kSlot, 0, cnt, 3, kSm2, 256, 0), 0xE0603004u);
}

TEST_F(GmCntKeysTest, EncryptOnTheHostDecryptOnTheCard) {
  const Bytes message{'s', 'e', 'c', 'r', 'e', 't', ' ', 'd', 'a', 't', 'a'};
  const u32 rsa = NewContainer("EncRsa"), sm2 = NewContainer("EncSm2");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, rsa, 1, kRsa, 1024, 0), 0u);
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, sm2, 1, kSm2, 256, 0), 0u);
  u32 rc = 0;
  const Bytes rsaCipher = Encrypt(rsa, 1, 1, message, &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(rsaCipher.size(), 128u);
  // The card's raw private operation gives the padded block; its tail is the message.
  const Bytes block = Decrypt(rsa, 1, rsaCipher, &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(block[1], 2);
  EXPECT_EQ(Bytes(block.end() - 11, block.end()), message);
  // SM2 in one part: C1 || C3 || C2, which OpenSSL decrypts with the card's key.
  const Bytes sm2Cipher = Encrypt(sm2, 1, 1, message, &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(sm2Cipher.size(), message.size() + 96);
  EXPECT_EQ(crypto::sm2Decrypt(CardContainer("EncSm2")->exchange->sm2, sm2Cipher), message);
  EXPECT_EQ(Decrypt(sm2, 1, sm2Cipher, &rc), message);
  EXPECT_EQ(rc, 0u);
  // Size query and a short buffer.
  u32 len = 0;
  EXPECT_EQ(list_.CntEnc(kSlot, 0, sm2, 1, 1, 0, message.data(), 11, nullptr, &len), 0u);
  EXPECT_EQ(len, 107u);
  u8 small[100];
  len = sizeof small;
  EXPECT_EQ(list_.CntEnc(kSlot, 0, sm2, 1, 1, 0, message.data(), 11, small, &len), 0xE0600005u);
  EXPECT_EQ(len, 107u);
}

// Each key of a container has its own multi-part state: a part to the signing key does not disturb an
// encryption to the exchange key. A final part after earlier ones cannot be put in C1 C3 C2 order and is
// refused before anything is produced.
TEST_F(GmCntKeysTest, Sm2PartsOfTheTwoKeysDoNotMix) {
  const u32 cnt = NewContainer("Parts");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 2, kSm2, 256, 0), 0u);
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 1, kSm2, 256, 0), 0u);
  const Bytes part(64, 0x31), message(40, 0x32);  // middle parts are whole 64-byte key blocks
  u32 rc = 0;
  const Bytes first = Encrypt(cnt, 2, 0, part, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(first.size(), 128u);  // C1 and the first C2 bytes
  const Bytes whole = Encrypt(cnt, 1, 1, message, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(crypto::sm2Decrypt(CardContainer("Parts")->exchange->sm2, whole), message);
  u8 out[200];
  u32 len = sizeof out;
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(list_.CntEnc(kSlot, 0, cnt, 2, 1, 0, part.data(), 20, out, &len), 0xE0600019u);
  EXPECT_EQ(out[0], 0xEE);
  // The refused state is gone: a new message to the signing key starts afresh.
  const Bytes again = Encrypt(cnt, 2, 1, message, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(crypto::sm2Decrypt(CardContainer("Parts")->sign->sm2, again), message);
}

TEST_F(GmCntKeysTest, RsaValuesThatDoNotFitTheBlockAreRefused) {
  const u32 cnt = NewContainer("Long");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 2, kRsa, 1024, 0), 0u);
  ClearLog();
  u32 rc = 0;
  // 128 - 11 - 19 (the SHA-256 DigestInfo) = 98 bytes fit, 99 do not.
  Sign(cnt, 2, HASH_ALG_SHA256, Bytes(98, 1), &rc);
  EXPECT_EQ(rc, 0u);
  Sign(cnt, 2, HASH_ALG_SHA256, Bytes(99, 1), &rc);
  EXPECT_EQ(rc, 0xE0603004u);
  Sign(cnt, 2, HASH_ALG_EXTERNAL, Bytes(129, 1), &rc);
  EXPECT_EQ(rc, 0xE0603004u);
  EXPECT_EQ(Seen({0x80, 0x58}), 1u);
}

TEST_F(GmCntKeysTest, CertificatesAreReadOnceFromTheCard) {
  const u32 cnt = NewContainer("Certs");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 2, kSm2, 256, 0), 0u);
  Bytes cert(1500);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<u8>(i * 13);
  ASSERT_EQ(list_.CntWriteCert(kSlot, 0, cnt, 2, cert.data(), 1500), 0u);
  EXPECT_EQ(CardContainer("Certs")->signCert, cert);
  // Another process's view: the cache emptied, the certificate read from the card, then served warm.
  ASSERT_EQ(gmCntCacheDeleteAll(Context()), 0u);
  u32 len = 0;
  ASSERT_EQ(list_.CntReadCert(kSlot, 0, cnt, 2, nullptr, &len), 0u);
  EXPECT_EQ(len, 1500u);
  ClearLog();
  Bytes out(1500);
  ASSERT_EQ(list_.CntReadCert(kSlot, 0, cnt, 2, out.data(), &len), 0u);
  EXPECT_EQ(out, cert);
  EXPECT_EQ(Seen(), 0u) << Log();
  len = 100;
  EXPECT_EQ(list_.CntReadCert(kSlot, 0, cnt, 2, out.data(), &len), 0xE0600005u);
  EXPECT_EQ(len, 1500u);
}

// An SM2 pair made by OpenSSL, its private key enciphered with SM4 under a key that is SM2-enciphered to the
// card's key of the other side: into the signing key wrapped by the exchange key (vendor command), and into
// the exchange key wrapped by the signing key (80 72).
TEST_F(GmCntKeysTest, Sm2EnvelopesOpenWithTheContainersOtherKey) {
  // Cipher index 8 is SM4, index 1 three-key triple DES (card code 0x80000401, not its two-key code).
  struct Case {
    const char *name;
    u32 keySpec, wrappingKeySpec, cipherIndex;
    crypto::Cipher cipher;
  } cases[] = {{"signing key, wrapped by the exchange key", 2, 1, 8, crypto::Cipher::Sm4},
               {"exchange key, wrapped by the signing key", 1, 2, 8, crypto::Cipher::Sm4},
               {"three-key triple DES", 2, 1, 1, crypto::Cipher::Des3}};
  u32 n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Env" + std::to_string(n++);
    const u32 cnt = NewContainer(name.c_str());
    ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, c.wrappingKeySpec, kSm2, 256, 0), 0u);
    const BlkAsymKeyTag wrapping = PublicKey(cnt, c.wrappingKeySpec);
    const crypto::Sm2KeyPair pair = crypto::sm2Generate();
    const Bytes symmetric = crypto::randomBytes(crypto::keySize(c.cipher));
    const Bytes wrapped = *crypto::sm2Encrypt(X(wrapping), Y(wrapping), symmetric);
    const Bytes d(pair.d.view().begin(), pair.d.view().end());
    const Bytes encrypted = *crypto::encrypt(c.cipher, false, symmetric, {}, d);
    BlkGMEnvImportTag envelope{c.cipherIndex, 128, wrapped.data(), static_cast<u32>(wrapped.size()), encrypted.data(),
                               static_cast<u32>(encrypted.size())};
    const BlkAsymKeyTag pub = Sm2Record(pair, false);
    ASSERT_EQ(list_.CntEnvImportAsymKey(kSlot, 0, cnt, c.keySpec, c.wrappingKeySpec, &envelope, &pub), 0u);
    const gc::GmContainer *k = CardContainer(name);
    EXPECT_EQ((c.keySpec == 2 ? k->sign : k->exchange)->sm2.x, pair.x);
    EXPECT_EQ(X(PublicKey(cnt, c.keySpec)), pair.x);
    SignAndCheck(cnt, c.keySpec);
  }
}

TEST_F(GmCntKeysTest, RsaFourThousandNinetySixArrivesInThreeParts) {
  const u32 cnt = NewContainer("Big");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 1, kRsa, 2048, 0), 0u);
  const BlkAsymKeyTag exchange = PublicKey(cnt, 1);
  const crypto::RsaKey &big = Rsa4096();
  const Bytes symmetric = crypto::randomBytes(16);
  Bytes block{0x00, 0x02};
  for (u8 b : crypto::randomBytes(256 - 16 - 3)) block.push_back(b == 0 ? 0x33 : b);
  block.push_back(0);
  block.insert(block.end(), symmetric.begin(), symmetric.end());
  const Bytes wrapped = *crypto::rsaPublicRaw(RsaN(exchange), RsaE(exchange), block);
  Bytes plain = Join(LeftPad(big.n, 512), LeftPad(big.e, 4));
  plain = Join(plain, LeftPad(big.d, 512));
  for (const auto *part : {&big.p, &big.q, &big.dp, &big.dq, &big.qinv}) plain = Join(plain, LeftPad(*part, 256));
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  const Bytes encrypted = *crypto::encrypt(crypto::Cipher::Sm4, false, symmetric, {}, plain);
  BlkGMEnvImportTag envelope{8, 2, wrapped.data(), static_cast<u32>(wrapped.size()), encrypted.data(),
                             static_cast<u32>(encrypted.size())};
  ClearLog();
  ASSERT_EQ(list_.CntEnvImportAsymKey(kSlot, 0, cnt, 2, 1, &envelope, nullptr), 0u) << Log();
  EXPECT_EQ(Seen({0x80, 0x33}), 3u) << Log();  // three import parts
  EXPECT_EQ(Seen({0x80, 0x88}), 1u) << Log();  // then the public key read from the card
  EXPECT_EQ(CardContainer("Big")->sign->rsaKey.n, big.n);
  const BlkAsymKeyTag pub = PublicKey(cnt, 2);
  EXPECT_EQ(pub.length, 512u);
  EXPECT_EQ(RsaN(pub), big.n);
  SignAndCheck(cnt, 2);
}

TEST_F(GmCntKeysTest, APlainExchangeKeyIsImported) {
  const u32 cnt = NewContainer("Plain");
  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const BlkAsymKeyTag key = Sm2Record(pair, true);
  EXPECT_EQ(list_.CntWriteAsymKey(kSlot, 0, cnt, 2, &key, 1), 0xE0603004u);
  ASSERT_EQ(list_.CntWriteAsymKey(kSlot, 0, cnt, 1, &key, 1), 0u);
  EXPECT_EQ(CardContainer("Plain")->exchange->sm2.x, pair.x);
  const Bytes message(33, 0x44);
  u32 rc = 0;
  const Bytes cipher = Encrypt(cnt, 1, 1, message, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(crypto::sm2Decrypt(pair, cipher), message);
  EXPECT_EQ(Decrypt(cnt, 1, cipher, &rc), message);
}

}  // namespace
