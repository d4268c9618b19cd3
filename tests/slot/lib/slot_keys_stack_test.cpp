// Container keys end to end: slot library, Fat family, device layer, HID transport, virtual bus and the
// emulated Fat token. Every signature and ciphertext is checked with OpenSSL on the host; SM2 signatures with
// OpenSSL's own SM2 verification of the message under the default identity, so a Za hashed twice or not at
// all cannot pass.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "sim/fatcard/crypto.h"
#include "sim/fatcard/token_factory.h"
#include "token/shared/slot_key_records.h"
#include "slot/platform/sign_data.h"
#include "tests/common/crypto/asym_key_records.h"
#include "tests/slot/lib/slot_key_checks.h"
#include "tests/slot/lib/sign_text_record.h"
#include "tests/slot/lib/slot_fat_fixture.h"
#include "tests/slot/lib/slot_keys_fixture.h"
#include "token/funclist/container_info.h"

namespace talv::slot_testing {
namespace {

namespace crypto = fc::crypto;
using talv::testing::RsaRecord;
using talv::testing::Sm2Record;

// The sign-data parse hooks of these tests. TextHook: a transaction text for the token to show, with the host
// allowed to hash all but the last `tokenShare` bytes (all of them when the message is shorter).
// NoIdentityHook: plain data without a signer identity, so the SM3 digest of the message alone is signed.
u32 g_tokenShare = 0;
u32 TextHook(u32, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *r) {
  *r = SignTextRecord(hashAlg, data, len, len > g_tokenShare ? len - g_tokenShare : 0);
  return 0;
}
u32 NoIdentityHook(u32, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *r) {
  *r = SignTextRecord(hashAlg, data, len, len);
  r->type = 1;
  r->zaFlag = 0;
  r->signerIdLen = 0;
  r->text[0] = 0;
  return 0;
}

// What slot hook 10 saw of the last signature's sign data: whether the token got a message to hash and show,
// and how many bytes the host's chaining value covered.
struct SeenSignData {
  bool message = false;
  u32 hashedCount = 0;
} g_seen;
u32 SeeSignData(u32, const BlkAsymKeyTag *, BlkSlotSignDataTag *sign) {
  g_seen = {sign->message != nullptr, sign->hashedCount};
  return 0;
}

class SlotKeysTest : public SlotKeysFixture<SlotFatStackTest> {
 protected:
  // Hashes the message through a slot hash handle (in two parts) and signs it with the container key.
  fc::Bytes Sign(u32 cnt, u32 keySpec, u32 hashId, const fc::Bytes &message, bool pressButton) {
    u32 hash = 0;
    EXPECT_EQ(SlotHashInit(1, hashId, &hash), 0u);
    const u32 half = static_cast<u32>(message.size() / 2);
    EXPECT_EQ(SlotHashData(hash, message.data(), half, 0), 0u);
    EXPECT_EQ(SlotHashData(hash, message.data() + half, static_cast<u32>(message.size()) - half, 1), 0u);
    u32 needed = 0;
    EXPECT_EQ(SlotCntSignHash(cnt, keySpec, hash, nullptr, &needed), 0u);
    if (pressButton) card_->button().queue(fc::ButtonStep{2, fc::UserAction::Press, 0});
    fc::Bytes sig(needed);
    u32 sigLen = needed;
    const u32 rc = SlotCntSignHash(cnt, keySpec, hash, sig.data(), &sigLen);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(SlotHashRelease(hash), 0u);
    sig.resize(rc == 0 ? sigLen : 0);
    return sig;
  }
};

TEST_F(SlotKeysTest, KeysSignFirstAndSecondGenerationAndOpenSslVerifies) {
  // The SM2 pair is generated on the token; the RSA-2048 pair comes from OpenSSL (written in the clear), which
  // spares the emulated token a long key generation.
  const u32 cnt = NewContainer("Signing");
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  const BlkAsymKeyTag imported = RsaRecord(crypto::rsaGenerate(2048));
  ASSERT_EQ(SlotCntWriteAsymKey(cnt, 1, 2, &imported), 0u);
  const BlkAsymKeyTag sm2 = PubKey(cnt, 2), rsa = PubKey(cnt, 1);
  ASSERT_EQ(sm2.type, u32(ASYM_ALG_SM2));
  ASSERT_EQ(rsa.type, u32(ASYM_ALG_RSA));
  ASSERT_EQ(rsa.length, 256u);

  fc::Bytes message(3000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 7);
  enum Hook { Shipped, NoIdentity, Text };
  struct Case {
    const char *name;
    u32 keySpec, hashId;
    Hook hook;
    u32 tokenShare;   // for the text hook: bytes the token hashes itself
    bool secondGeneration;
    u32 hashedCount;  // bytes in the host's chaining value (Za included), 0xFFFFFFFF for none
  } cases[] = {
      {"SM3 with identity, first generation", 2, 0x80000006, Shipped, 0, false, 0xFFFFFFFF},
      {"SM3 without identity", 2, 0x80000006, NoIdentity, 0, false, 0xFFFFFFFF},
      // 2000 host-hashable bytes and Za: 31 blocks, of which Za and 1952 message bytes.
      {"SM3 shown on the token, host hashes Za and the leading blocks", 2, 0x80000006, Text, 1000, true, 1984},
      {"SM3 shown on the token, token hashes Za and everything", 2, 0x80000006, Text, 5000, true, 0xFFFFFFFF},
      {"SHA-1 with RSA, first generation", 1, 0x80000002, Shipped, 0, false, 0xFFFFFFFF},
      {"SHA-256 with RSA, first generation", 1, 0x80000003, Shipped, 0, false, 0xFFFFFFFF},
      {"SHA-256 with RSA shown on the token from a mid-state", 1, 0x80000003, Text, 700, true, 2240},
  };
  slot_.SignBefore = reinterpret_cast<PFN_SlotHook>(reinterpret_cast<void (*)()>(SeeSignData));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    slot_.ParseSignData = c.hook == Shipped ? gc_blkCustFunSlot.ParseSignData
                          : c.hook == NoIdentity ? NoIdentityHook
                                                 : TextHook;
    g_tokenShare = c.tokenShare;
    Install();
    const fc::Bytes sig = Sign(cnt, c.keySpec, c.hashId, message, c.secondGeneration);
    EXPECT_EQ(g_seen.message, c.secondGeneration);
    EXPECT_EQ(g_seen.hashedCount, c.hashedCount);
    if (c.keySpec == 2 && c.hook == NoIdentity) {
      EXPECT_TRUE(crypto::sm2VerifyDigest(X(sm2), Y(sm2), crypto::sm3(message), sig));
      EXPECT_FALSE(Sm2MessageVerifies(sm2, message, sig));
    } else if (c.keySpec == 2) {
      EXPECT_TRUE(Sm2MessageVerifies(sm2, message, sig));
    } else {
      EXPECT_TRUE(RsaMessageVerifies(rsa, c.hashId == 0x80000002 ? "SHA1" : "SHA256", message, sig));
    }
  }
}

TEST_F(SlotKeysTest, SignatureLengthsAndShortBuffers) {
  // RSA-1024 here: one RSA-2048 generation per test keeps the emulated token's work within the bus's bound.
  const u32 cnt = NewContainer("Lengths");
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_RSA, 1024), 0u);
  struct Case {
    u32 keySpec, hashId, expected;
  } cases[] = {{2, 0x80000006, 64}, {1, 0x80000003, 128}};
  for (const auto [keySpec, hashId, expected] : cases) {
    u32 hash = 0;
    ASSERT_EQ(SlotHashInit(1, hashId, &hash), 0u);
    ASSERT_EQ(SlotHashData(hash, reinterpret_cast<const u8 *>("hello world"), 11, 1), 0u);
    u32 len = 0;
    EXPECT_EQ(SlotCntSignHash(cnt, keySpec, hash, nullptr, &len), 0u);
    EXPECT_EQ(len, expected);
    u8 sig[512];
    len = expected - 1;
    EXPECT_EQ(SlotCntSignHash(cnt, keySpec, hash, sig, &len), 0xE0603004u);
    EXPECT_EQ(len, expected);
    EXPECT_EQ(SlotHashRelease(hash), 0u);
  }
  // The container's other key spec has no key: nothing to sign with.
  const u32 empty = NewContainer("Empty");
  u32 hash = 0, len = 0;
  ASSERT_EQ(SlotHashInit(1, 0x80000003, &hash), 0u);
  ASSERT_EQ(SlotHashData(hash, reinterpret_cast<const u8 *>("x"), 1, 1), 0u);
  EXPECT_EQ(SlotCntSignHash(empty, 2, hash, nullptr, &len), 0xE0603006u);
  EXPECT_EQ(SlotCntSignHash(empty, 3, hash, nullptr, &len), 0xE0603004u);
  EXPECT_EQ(SlotCntSignHash(cnt, 2, hash + 1, nullptr, &len), 0xE0603005u);
}

TEST_F(SlotKeysTest, TokenDecryptsWhatOpenSslEncryptedInEitherSm2OrderAndRsa) {
  const u32 cnt = NewContainer("Crypt");
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_RSA, 1024), 0u);
  const BlkAsymKeyTag sm2 = PubKey(cnt, 1), rsa = PubKey(cnt, 2);
  fc::Bytes message(200);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i + 1);

  auto c1c3c2 = crypto::sm2Encrypt(X(sm2), Y(sm2), message);
  ASSERT_TRUE(c1c3c2.has_value());
  fc::Bytes c1c2c3(c1c3c2->begin(), c1c3c2->begin() + 64);
  c1c2c3.insert(c1c2c3.end(), c1c3c2->begin() + 96, c1c3c2->end());
  c1c2c3.insert(c1c2c3.end(), c1c3c2->begin() + 64, c1c3c2->begin() + 96);

  // An RSA-1024 PKCS#1 type-2 block made on the host, encrypted by OpenSSL's raw operation.
  const fc::Bytes shortMessage(message.begin(), message.begin() + 100);
  fc::Bytes block{0x00, 0x02};
  fc::Bytes pad = crypto::randomBytes(128 - 3 - shortMessage.size());
  for (u8 &b : pad) b = b == 0 ? 1 : b;
  block.insert(block.end(), pad.begin(), pad.end());
  block.push_back(0);
  block.insert(block.end(), shortMessage.begin(), shortMessage.end());
  auto rsaCipher = crypto::rsaPublicRaw(fc::Bytes(rsa.body.rsa.n, rsa.body.rsa.n + 128),
                                        fc::Bytes(rsa.body.rsa.e, rsa.body.rsa.e + rsa.body.rsa.eLen), block);
  ASSERT_TRUE(rsaCipher.has_value());

  struct Case {
    const char *name;
    u32 keySpec;
    i32 padding;
    fc::Bytes cipher, plain;
  } cases[] = {
      {"SM2 in the token's order", 1, 1, *c1c3c2, message},
      {"SM2 in the other order, retried after the cached PIN", 1, 1, c1c2c3, message},
      {"RSA with its padding removed on the host", 2, 1, *rsaCipher, shortMessage},
      {"RSA raw", 2, -1, *rsaCipher, block},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    u32 len = 0;
    ASSERT_EQ(SlotCntDec(cnt, c.keySpec, c.padding, c.cipher.data(), static_cast<u32>(c.cipher.size()), nullptr, &len),
              0u);
    EXPECT_EQ(len, c.plain.size());
    fc::Bytes out(len);
    ASSERT_EQ(SlotCntDec(cnt, c.keySpec, c.padding, c.cipher.data(), static_cast<u32>(c.cipher.size()), out.data(), &len),
              0u);
    EXPECT_EQ(out, c.plain);
    len = static_cast<u32>(c.plain.size()) - 1;
    EXPECT_EQ(SlotCntDec(cnt, c.keySpec, c.padding, c.cipher.data(), static_cast<u32>(c.cipher.size()), out.data(), &len),
              0xE0600005u);
  }
  // A ciphertext shorter than C1 and C3 is not retried.
  u32 len = 0;
  EXPECT_NE(SlotCntDec(cnt, 1, 1, c1c2c3.data(), 95, nullptr, &len), 0u);
}

TEST_F(SlotKeysTest, SecondCertificateWithTheSameNamesReplacesTheOlderPairOnly) {
  const u32 older = NewContainer("Older"), newer = NewContainer("Newer"), other = NewContainer("Other");
  ASSERT_EQ(GenKey(older, 2, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(older, 1, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(newer, 2, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(other, 2, ASYM_ALG_SM2, 256), 0u);
  const fc::Bytes first = fc::selfSignedCertificate(crypto::sm2Generate(), "Alice Example");
  const fc::Bytes second = fc::selfSignedCertificate(crypto::sm2Generate(), "Alice Example");
  const fc::Bytes unrelated = fc::selfSignedCertificate(crypto::sm2Generate(), "Bob Example");
  ASSERT_EQ(SlotCntWriteCert(older, 2, first.data(), static_cast<u32>(first.size())), 0u);
  ASSERT_EQ(SlotCntWriteCert(other, 2, unrelated.data(), static_cast<u32>(unrelated.size())), 0u);
  u32 events = 0;
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  ASSERT_EQ(SlotCntWriteCert(newer, 2, second.data(), static_cast<u32>(second.size())), 0u);
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_NE(events & 0x10, 0u) << "other processes hear that the token changed";

  auto certOf = [](u32 cnt, u32 keySpec) {
    u32 len = 0;
    if (SlotCntReadCert(cnt, keySpec, nullptr, &len) != 0) return fc::Bytes{};
    fc::Bytes cert(len);
    EXPECT_EQ(SlotCntReadCert(cnt, keySpec, cert.data(), &len), 0u);
    return cert;
  };
  EXPECT_EQ(certOf(newer, 2), second);
  EXPECT_EQ(certOf(other, 2), unrelated);
  // The older signature pair went with its certificate; the exchange pair of that container stayed.
  BlkCntInfoTag info{};
  ASSERT_EQ(SlotCntGetInfo(older, &info), 0u);
  EXPECT_EQ(info.sign.flags, 0u);
  EXPECT_NE(info.exchange.flags & 0x2, 0u);
  ASSERT_EQ(SlotCntGetInfo(other, &info), 0u);
  EXPECT_NE(info.sign.flags & 0x4, 0u);

  // Size queries of a certificate.
  u32 len = 0;
  ASSERT_EQ(SlotCntReadCert(newer, 2, nullptr, &len), 0u);
  EXPECT_EQ(len, second.size());
  fc::Bytes buffer(len);
  --len;
  EXPECT_EQ(SlotCntReadCert(newer, 2, buffer.data(), &len), 0xE060300Cu);
  EXPECT_EQ(len, second.size());
  EXPECT_EQ(SlotCntReadCert(newer, 1, nullptr, &len), 0xE0603106u);
}

u32 FailingAfterHook(u32, u32, const u8 *, u32) { return 0xE0601234u; }

TEST_F(SlotKeysTest, CertificateStoredWhenTheCleanUpAfterItFailsIsAnnouncedAndItsCodeReturned) {
  const u32 cnt = NewContainer("Cert");
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  slot_.CertWriteAfter = FailingAfterHook;
  Install();
  const fc::Bytes cert = fc::selfSignedCertificate(crypto::sm2Generate(), "Carol Example");
  u32 events = 0;
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(SlotCntWriteCert(cnt, 2, cert.data(), static_cast<u32>(cert.size())), 0xE0601234u);
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_NE(events & 0x10, 0u);
  u32 len = 0;
  EXPECT_EQ(SlotCntReadCert(cnt, 2, nullptr, &len), 0u);
  EXPECT_EQ(len, cert.size());
}

TEST_F(SlotKeysTest, KeysInBothRecordForms) {
  const u32 cnt = NewContainer("Forms");
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_RSA, 1024), 0u);
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  for (u32 keySpec : {1u, 2u}) {
    const BlkAsymKeyTag full = PubKey(cnt, keySpec);
    BlkSmallAsymKeyTag small{};
    ASSERT_EQ(SlotCntReadPubKey(cnt, keySpec, &small), 0u);
    EXPECT_EQ(small.type, full.type);
    EXPECT_EQ(small.length, full.length);
    if (full.type == ASYM_ALG_RSA)
      EXPECT_EQ(0, std::memcmp(small.body.rsa.n, full.body.rsa.n, full.length));
    else
      EXPECT_EQ(0, std::memcmp(&small.body.sm2, &full.body.sm2, 64));
  }
  // A public key written in the compact form reads back in the full one; an unknown type writes nothing.
  const u32 target = NewContainer("Target");
  BlkSmallAsymKeyTag small{};
  ASSERT_EQ(SlotCntReadPubKey(cnt, 2, &small), 0u);
  std::memset(small.body.sm2.d, 0, 32);
  ASSERT_EQ(SlotCntWritePubKey(target, 2, &small), 0u);
  const BlkAsymKeyTag written = PubKey(target, 2);
  EXPECT_EQ(0, std::memcmp(&written.body.sm2, &small.body.sm2, 64));
  small.type = 7;
  EXPECT_EQ(SlotCntWritePubKey(target, 1, &small), 0xE0603004u);
  BlkCntInfoTag info{};
  ASSERT_EQ(SlotCntGetInfo(target, &info), 0u);
  EXPECT_EQ(info.exchange.flags, 0u);

  // Key generation refuses sizes and key specs before the token is asked.
  EXPECT_EQ(SlotCntGenKey(cnt, 1, ASYM_ALG_RSA, 3072, 0), 0xE0603004u);
  EXPECT_EQ(SlotCntGenKey(cnt, 3, ASYM_ALG_SM2, 256, 0), 0xE0603004u);
  EXPECT_EQ(SlotCntGenKey(cnt, 1, ASYM_ALG_SM2, 512, 0), 0xE0603004u);
  BlkSmallAsymKeyTag temp{};
  EXPECT_EQ(SlotGenTempAsymKey(1, ASYM_ALG_RSA, 4096, &temp), 0xE0603004u);
}


// OpenSSL's SM4 answer for an operation: ECB or CBC over the data (PKCS#5-padded when asked), or the MAC, the
// last block of the CBC encryption.
TEST_F(SlotKeysTest, ImportedSm4KeyRunsEcbCbcAndMacLikeOpenSsl) {
  const fc::Bytes value = crypto::randomBytes(16), iv = crypto::randomBytes(16);
  fc::Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(3 * i);

  // A plain key addresses the slot alone; a wrapped one is opened by the container's exchange key (SM2,
  // encrypted by OpenSSL) on the token and imported plain.
  BlkSKeyImportInfoTag plainInfo{0, 256, 1, 1, 1024, 0, {}};
  u64 plainKey = 0;
  ASSERT_EQ(SlotSKeyImport(1, &plainInfo, value.data(), 16, &plainKey), 0u);
  EXPECT_EQ(plainKey & 0xFFFFFFFF, 0xFFFFFF01u);
  const u32 cnt = NewContainer("Session");
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  const BlkAsymKeyTag exchange = PubKey(cnt, 1);
  auto wrapped = crypto::sm2Encrypt(X(exchange), Y(exchange), value);
  ASSERT_TRUE(wrapped.has_value());
  BlkSKeyImportInfoTag wrappedInfo{0, 256, 2, 1, 1024, 0, {}};
  u64 wrappedKey = 0;
  ASSERT_EQ(SlotSKeyImport(cnt, &wrappedInfo, wrapped->data(), static_cast<u32>(wrapped->size()), &wrappedKey), 0u);
  EXPECT_EQ(wrappedKey & 0xFFFFFFFF, cnt);

  for (u64 key : {plainKey, wrappedKey}) {
    ExpectSm4LikeOpenSsl(key, value, iv, data, true, 0);
    EXPECT_EQ(SlotSKeyDestroy(key), 0u);
  }
}

TEST_F(SlotKeysTest, RawApduAndResetReachTheToken) {
  const u8 challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  u8 resp[64];
  u32 respLen = sizeof resp;
  ASSERT_EQ(SlotSendApdu(1, challenge, sizeof challenge, resp, &respLen), 0u);
  EXPECT_EQ(respLen, 8u);
  const fc::Bytes first(resp, resp + respLen);
  respLen = sizeof resp;
  ASSERT_EQ(SlotSendApduPlus(1, challenge, sizeof challenge, resp, &respLen, 0), 0u);
  EXPECT_NE(fc::Bytes(resp, resp + respLen), first);
  const fc::Bytes header{0x00, 0x84};
  const size_t sent = card_->engine().count(header);
  EXPECT_EQ(SlotSendApduPlus(1, challenge, sizeof challenge, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(card_->engine().count(header), sent + 1) << "sent without a response buffer";
  // A status word of the card comes back as the card status code.
  const u8 unknown[] = {0x80, 0xEE, 0x00, 0x00, 0x00};
  respLen = sizeof resp;
  EXPECT_EQ(SlotSendApdu(1, unknown, sizeof unknown, resp, &respLen) & 0xFFFF0000u, 0xE0610000u);

  u8 atr[64];
  u32 atrLen = 0;
  ASSERT_EQ(SlotReset(1, nullptr, &atrLen), 0u);
  EXPECT_GT(atrLen, 2u);
  atrLen = sizeof atr;
  ASSERT_EQ(SlotReset(1, atr, &atrLen), 0u);
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(SlotReset(1, atr, nullptr), 0xE0603004u);
  // The token answers as before after its reset.
  respLen = sizeof resp;
  EXPECT_EQ(SlotSendApdu(1, challenge, sizeof challenge, resp, &respLen), 0u);
}


TEST_F(SlotKeysTest, TokenHashingInWholeBlocksMatchesOpenSsl) {
  fc::Bytes message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i ^ 0x3C);
  struct Case {
    u32 hashId;
    const char *name;
  } cases[] = {{3, "SHA256"}, {6, "SM3"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    u32 hash = 0;
    ASSERT_EQ(SlotHashInit(1, c.hashId, &hash), 0u);
    ASSERT_EQ(SlotHashData(hash, message.data(), 100, 0), 0u);
    ASSERT_EQ(SlotHashData(hash, message.data() + 100, 300, 0), 0u);
    ASSERT_EQ(SlotHashData(hash, message.data() + 400, 600, 1), 0u);
    u8 digest[64];
    u32 len = sizeof digest;
    ASSERT_EQ(SlotHashGetValue(hash, digest, &len), 0u);
    EXPECT_EQ(fc::Bytes(digest, digest + len), crypto::digest(c.name, message));
    EXPECT_EQ(SlotHashRelease(hash), 0u);
  }
}

TEST_F(SlotKeysTest, KeyPairsBelongTogether) {
  const u32 cnt = NewContainer("Pairs");
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  u32 match = 0;
  ASSERT_EQ(SlotCntCheckKeypairMatch(cnt, 2, &match), 0u);
  EXPECT_EQ(match, 1u);
  EXPECT_EQ(SlotCntCheckKeypairMatch(cnt, 2, nullptr), 0xE0603004u);
  EXPECT_EQ(SlotCntCheckKeypairMatch(cnt, 0, &match), 0xE0603004u);
}


// The agreed SM4 key on the token encrypts one block as OpenSSL does with the key the peer agreed.
fc::Bytes TokenEcb(u64 key, const fc::Bytes &block) {
  BlkSKeyOpParamTag param{1024, 1, 0, 0, 0, {}};
  return RunCipher(key, param, block);
}

TEST_F(SlotKeysTest, Sm2KeyAgreementWithAnOpenSslPeerGivesOneKey) {
  const u32 cnt = NewContainer("Agree");
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  const BlkAsymKeyTag own = PubKey(cnt, 1);
  const fc::Bytes id = crypto::sm2DefaultId();
  const fc::Bytes zToken = crypto::sm2Za(id, X(own), Y(own));
  fc::Bytes block(32);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i);

  // The token starts; the OpenSSL side responds.
  const crypto::Sm2KeyPair peer = crypto::sm2Generate(), peerTemp = crypto::sm2Generate();
  const BlkAsymKeyTag peerKey = Sm2Record(peer, false), peerTempKey = Sm2Record(peerTemp, false);
  BlkAsymKeyTag tokenTemp{};
  u64 agreement = 0, key = 0;
  ASSERT_EQ(SlotSm2KeyAgreeGenData(cnt, 1, 1024, 0, id.data(), static_cast<u32>(id.size()), &tokenTemp, &agreement), 0u);
  EXPECT_EQ(agreement & 0xFFFFFFFF, cnt);
  ASSERT_EQ(SlotSm2KeyAgreeGenKey(agreement, id.data(), static_cast<u32>(id.size()), &peerKey, &peerTempKey, &key), 0u);
  auto agreed = crypto::sm2KeyExchange(peer, peerTemp, X(own), Y(own), X(tokenTemp), Y(tokenTemp), zToken,
                                       crypto::sm2Za(id, peer.x, peer.y), 16);
  ASSERT_TRUE(agreed.has_value());
  EXPECT_EQ(TokenEcb(key, block), *crypto::encrypt(crypto::Cipher::Sm4, false, *agreed, {}, block));

  // The OpenSSL side starts; the token responds in one step.
  const crypto::Sm2KeyPair sponsor = crypto::sm2Generate(), sponsorTemp = crypto::sm2Generate();
  const BlkAsymKeyTag sponsorKey = Sm2Record(sponsor, false), sponsorTempKey = Sm2Record(sponsorTemp, false);
  u64 second = 0;
  ASSERT_EQ(SlotSm2KeyAgreeGenDataAndKey(cnt, 1, 1024, 0, id.data(), static_cast<u32>(id.size()), id.data(),
                                         static_cast<u32>(id.size()), &sponsorKey, &sponsorTempKey, &tokenTemp, &second),
            0u);
  agreed = crypto::sm2KeyExchange(sponsor, sponsorTemp, X(own), Y(own), X(tokenTemp), Y(tokenTemp),
                                  crypto::sm2Za(id, sponsor.x, sponsor.y), zToken, 16);
  ASSERT_TRUE(agreed.has_value());
  EXPECT_EQ(TokenEcb(second, block), *crypto::encrypt(crypto::Cipher::Sm4, false, *agreed, {}, block));

  // Arguments the slot layer refuses before the token.
  EXPECT_EQ(SlotSm2KeyAgreeGenData(cnt, 1, 3, 0, id.data(), 16, &tokenTemp, &agreement), 0xE0603004u);
  EXPECT_EQ(SlotSm2KeyAgreeGenData(cnt, 1, 1024, 0, id.data(), 0, &tokenTemp, &agreement), 0xE0603004u);
  EXPECT_EQ(SlotSm2KeyAgreeGenKey(agreement, id.data(), 16, nullptr, &peerTempKey, &key), 0xE0603004u);
}

}  // namespace
}  // namespace talv::slot_testing
