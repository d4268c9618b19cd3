// Containers and their keys through the function list over the virtual bus: records, key generation with the
// button, certificates, signing (first and second generation) and decryption on the token, each result
// checked with OpenSSL on the host.
#include <cstring>
#include <string>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "sim/fatcard/allocation_table.h"
#include "sim/fatcard/crypto.h"
#include "tests/common/crypto/asym_key_records.h"
#include "tests/common/crypto/rsa_pkcs1.h"
#include "tests/token/fat/bus/fat_token_bus_fixture.h"
#include "tests/token/fat/sign2g_request.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_variants.h"
#include "token/fat/fat_token_files.h"
#include "token/funclist/container_info.h"

namespace talv::fat_testing {
namespace {

namespace crypto = fc::crypto;
using talv::testing::Pkcs1DigestInfo;
using talv::testing::RsaPkcs1Holds;
using talv::testing::Sm2Record;

constexpr u32 kNoName = 0xE0603104, kNoContainer = 0xE0603105;

class FatContainerOpsTest : public FatTokenBusTest {
 protected:
  void SetUp() override {
    FatTokenBusTest::SetUp();
    Plug(State());
    ASSERT_EQ(Connect(), 0u);
  }
  virtual fc::CardState State() { return fc::testing::sharedReady(); }

  u32 Create(const std::string &name, u32 *cnt) { return list_.CntCreate(kSlot, 0, name.c_str(), cnt); }

  std::vector<u32> Containers() {
    u32 ids[8], n = 8;
    EXPECT_EQ(list_.CntList(kSlot, 0, ids, &n), 0u);
    return std::vector<u32>(ids, ids + n);
  }

  // The container's record as the card holds it.
  fc::Bytes CardRecord(u32 cnt) {
    auto lock = card_->lock();
    auto file = fc::AllocationTable(card_->state()).readFile(fc::fid::Containers, 1);
    EXPECT_TRUE(file.has_value());
    return fc::Bytes(file->begin() + (cnt - 1) * 112, file->begin() + cnt * 112);
  }
  u32 CardUsedFlags() {
    auto lock = card_->lock();
    const fc::Bytes &t = card_->state().files.at(fc::fid::Table);
    return t[353] | t[354] << 8 | t[355] << 16 | static_cast<u32>(t[356]) << 24;
  }
  // Key pair number of a key spec, as the card's record names it.
  u32 CardPair(u32 cnt, u32 keySpec) { return CardRecord(cnt)[(keySpec == 2 ? 64 : 100) + 5]; }

  u32 GenKey(u32 cnt, u32 keySpec, u32 alg, u32 bits, fc::UserAction action = fc::UserAction::Press) {
    card_->button().queue(fc::ButtonStep{1, action, 0});
    return list_.CntGenKey(kSlot, 0, cnt, keySpec, alg, bits, 0);
  }

  BlkAsymKeyTag PubKey(u32 cnt, u32 keySpec) {
    BlkAsymKeyTag key{};
    EXPECT_EQ(list_.CntReadPubKey(kSlot, 0, cnt, keySpec, &key), 0u);
    return key;
  }

  static fc::Bytes Sm2Point(const BlkAsymKeyTag &k, bool y) {
    const u8 *p = y ? k.body.sm2.y : k.body.sm2.x;
    return fc::Bytes(p, p + 32);
  }

  // The token's agreed SM4 key, used for one ECB block on the card.
  fc::Bytes CardEncrypts(u32 keyId, const fc::Bytes &block) {
    BlkFatSKeyParamTag params{};
    params.alg = 1024;
    params.direction = 1;
    EXPECT_EQ(list_.SKeyOperationInit(kSlot, 0, 1, keyId, &params), 0u);
    u8 out[32];
    u32 outLen = sizeof out;
    EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, 1, keyId, block.data(), 16, out, &outLen), 0u);
    u32 finalLen = sizeof out - outLen;
    EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, 1, keyId, out + outLen, &finalLen), 0u);
    return fc::Bytes(out, out + outLen + finalLen);
  }

  // The private key of an SM2 pair from its card key file (for OpenSSL on the host).
  crypto::Sm2KeyPair CardSm2Key(u32 k) {
    auto lock = card_->lock();
    const fc::Bytes &file = card_->state().files.at(static_cast<u16>(0x9000 + k - 1));
    auto pair = crypto::sm2FromPrivate(fc::ByteView(file).subspan(4, 32));
    EXPECT_TRUE(pair.has_value());
    return *pair;
  }
};

TEST_F(FatContainerOpsTest, RecordsAreListedFoundCreatedAndDeleted) {
  EXPECT_EQ(Containers(), std::vector<u32>({1}));
  u32 cnt = 0;
  ASSERT_EQ(Create("Alpha", &cnt), 0u);
  EXPECT_EQ(cnt, 2u);
  const std::string longest(64, 'L');
  ASSERT_EQ(Create(longest, &cnt), 0u);
  EXPECT_EQ(cnt, 3u);

  struct Case {
    const char *name;
    std::string text;
    u32 createRc, findRc, found;
  } cases[] = {
      {"existing name", "Alpha", FAT_ERR_EXISTS, 0, 2},
      {"empty name: the first free record", "", FAT_ERR_PARAM, 0, 4},
      {"prefix of a name", "Alph", 0, kNoName, 0},
      {"65 bytes sharing the first 64", longest + "X", FAT_ERR_PARAM, kNoName, 0},
      {"the 64-byte name", longest, FAT_ERR_EXISTS, 0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    u32 found = 0;
    EXPECT_EQ(list_.CntFind(kSlot, 0, c.text.c_str(), &found), c.findRc);
    if (c.findRc == 0) { EXPECT_EQ(found, c.found); }
    u32 made = 0;
    EXPECT_EQ(Create(c.text, &made), c.createRc);
    if (c.createRc == 0) { EXPECT_EQ(made, 4u); }
  }
  // Four records, all in use: no fifth, and the empty name finds no free record; the list needs room for four.
  EXPECT_EQ(Create("Fifth", &cnt), FAT_ERR_NO_FREE_ID);
  EXPECT_EQ(list_.CntFind(kSlot, 0, "", &cnt), kNoName);
  u32 ids[2], n = 2;
  EXPECT_EQ(list_.CntList(kSlot, 0, ids, &n), FAT_ERR_SHORT_BUFFER);
  EXPECT_EQ(n, 4u);

  char names[200];
  u32 len = sizeof names;
  ASSERT_EQ(list_.CntListName(kSlot, 0, names, &len), 0u);
  const std::string joined = std::string("Container1") + '\0' + "Alpha" + '\0' + longest + '\0' + "Alph" + '\0' + '\0';
  EXPECT_EQ(std::string(names, len), joined);
  len = static_cast<u32>(joined.size()) - 1;  // room for the names, not for the closing zero
  EXPECT_EQ(list_.CntListName(kSlot, 0, names, &len), FAT_ERR_FULL);

  BlkCntInfoTag info{};
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, 1, &info), 0u);
  EXPECT_STREQ(info.name, "Container1");
  EXPECT_EQ(info.nameLen, 10u);
  EXPECT_EQ(info.sign.flags, 7u);
  EXPECT_EQ(info.sign.algorithm, 1u);
  EXPECT_EQ(info.sign.bits, 256u);
  EXPECT_GT(info.sign.certLen, 0u);
  EXPECT_EQ(info.exchange.flags, 0u);
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, 3, &info), 0u);
  EXPECT_EQ(std::string(info.name), longest);

  // Deleting the whole container erases its key pair and certificate on the card after the button.
  const u32 pair = CardPair(1, 2);
  ASSERT_NE(CardUsedFlags() & 1u << (pair - 1), 0u);
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.CntDelete(kSlot, 0, 1, 0x33), 0u);
  EXPECT_EQ(Containers(), std::vector<u32>({2, 3, 4}));
  EXPECT_EQ(CardRecord(1), fc::Bytes(112, 0));
  EXPECT_EQ(CardUsedFlags() & 1u << (pair - 1), 0u);
  {
    auto lock = card_->lock();
    const fc::Bytes &keyFile = card_->state().files.at(static_cast<u16>(0x9000 + pair - 1));
    EXPECT_EQ(keyFile, fc::Bytes(keyFile.size(), 0));
  }
  for (u32 bad : {0u, 1u, 5u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(list_.CntGetInfo(kSlot, 0, bad, &info), kNoContainer);
  }
  EXPECT_EQ(list_.CntGetInfo(kSlot, 7, 2, &info), FAT_ERR_APP);
}

TEST_F(FatContainerOpsTest, GeneratedKeysSignAndTheHostVerifies) {
  ASSERT_EQ(Verify("123456"), 0u);
  u32 cnt = 0;
  ASSERT_EQ(Create("Keys", &cnt), 0u);
  struct Case {
    const char *name;
    u32 keySpec, alg, bits, hashId;
    const char *digestName;
  } cases[] = {
      {"SM2 signing key", 2, ASYM_ALG_SM2, 256, HASH_ALG_SM3, "SM3"},
      {"RSA-2048 exchange key", 1, ASYM_ALG_RSA, 2048, HASH_ALG_SHA256, "SHA256"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(GenKey(cnt, c.keySpec, c.alg, c.bits), 0u);
    const BlkAsymKeyTag key = PubKey(cnt, c.keySpec);
    ASSERT_EQ(key.type, c.alg);
    const fc::Bytes message(10 * 1024, 0x5A);

    // First generation: the host hashes (with the signer's Z value for SM2), the token signs at once.
    fc::Bytes digest;
    if (c.alg == ASYM_ALG_SM2) {
      fc::Bytes za = crypto::sm2Za(crypto::sm2DefaultId(), Sm2Point(key, false), Sm2Point(key, true));
      za.insert(za.end(), message.begin(), message.end());
      digest = crypto::sm3(za);
    } else {
      digest = crypto::digest(c.digestName, message);
    }
    u8 sig[512];
    u32 sigLen = sizeof sig;
    ASSERT_EQ(list_.CntSign1G(kSlot, 0, cnt, c.keySpec, c.hashId, digest.data(), static_cast<u32>(digest.size()), 0,
                              sig, &sigLen),
              0u);
    const fc::Bytes first(sig, sig + sigLen);
    if (c.alg == ASYM_ALG_SM2) EXPECT_TRUE(crypto::sm2VerifyDigest(Sm2Point(key, false), Sm2Point(key, true), digest, first));
    else EXPECT_TRUE(RsaPkcs1Holds(key, Pkcs1DigestInfo(c.digestName, digest), first));
    EXPECT_EQ(list_.CntVerifySig1G(kSlot, &key, c.hashId, digest.data(), static_cast<u32>(digest.size()), sig, sigLen),
              0u);

    // Second generation of 10 KB: the host hashes the first 4 KB and hands over the mid-state, the token
    // finishes the hash and signs after the button.
    tinyHash_st *h = nullptr;
    ASSERT_EQ(QeHashInit(&h, nullptr, c.hashId), 0u);
    u32 prefix = 4096;
    if (c.alg == ASYM_ALG_SM2) {
      fc::Bytes za = crypto::sm2Za(crypto::sm2DefaultId(), Sm2Point(key, false), Sm2Point(key, true));
      QeHashUpdate(h, za.data(), 32);
      prefix -= 32;
    }
    QeHashUpdate(h, message.data(), prefix);
    BlkSign2GRequestTag request{};
    request.keyAlg = c.alg == ASYM_ALG_SM2 ? 2 : 1;
    request.hashAlg = c.hashId;
    u32 hashed = 0;
    ASSERT_EQ(QeHashGetMidValue(h, request.midValue, &hashed), 0u);
    QeHashRelease(h);
    u32 midLen = 0;
    ASSERT_EQ(QeHashGetParam(c.hashId, nullptr, &midLen, nullptr), 0u);
    request.midLen = static_cast<u16>(midLen);
    request.count = hashed;
    request.data = message.data() + prefix;
    request.dataLen = static_cast<u32>(message.size()) - prefix;
    card_->button().queue(fc::ButtonStep{2, fc::UserAction::Press, 0});
    sigLen = sizeof sig;
    ASSERT_EQ(list_.CntSign2G(kSlot, 0, cnt, c.keySpec, reinterpret_cast<u32 *>(&request), sig, &sigLen), 0u);
    const fc::Bytes second(sig, sig + sigLen);
    if (c.alg == ASYM_ALG_SM2) EXPECT_TRUE(crypto::sm2VerifyDigest(Sm2Point(key, false), Sm2Point(key, true), digest, second));
    else EXPECT_TRUE(RsaPkcs1Holds(key, Pkcs1DigestInfo(c.digestName, digest), second));
    EXPECT_EQ(list_.CntVerifySig2G(kSlot, &key, &request, sig, sigLen), 0u);
    sig[5] ^= 1;
    EXPECT_NE(list_.CntVerifySig2G(kSlot, &key, &request, sig, sigLen), 0u);
  }
  // A hash id the key's algorithm has no card code for, and a value the card's one length byte cannot carry.
  const fc::Bytes big(250, 1);
  u8 sig[512];
  u32 sigLen = sizeof sig;
  EXPECT_EQ(list_.CntSign1G(kSlot, 0, cnt, 1, HASH_ALG_SM3, big.data(), 32, 0, sig, &sigLen), FAT_ERR_PARAM);
  EXPECT_EQ(list_.CntSign1G(kSlot, 0, cnt, 1, HASH_ALG_EXTERNAL, big.data(), 250, 0, sig, &sigLen), FAT_ERR_PARAM);
}

// The NoTip variants of entry [14], installed through the hook seam: the signing commands run on a thread of
// their own; the KOPR one only sends there and polls the token's KOPR status on the caller's thread.
TEST_F(FatContainerOpsTest, TheNoTipVariantsSignOnTheirOwnThread) {
  ASSERT_EQ(Verify("123456"), 0u);
  const BlkAsymKeyTag key = PubKey(1, 2);
  fc::Bytes message(3000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 7);
  fc::Bytes za = crypto::sm2Za(crypto::sm2DefaultId(), Sm2Point(key, false), Sm2Point(key, true));
  za.insert(za.end(), message.begin(), message.end());
  const fc::Bytes digest = crypto::sm3(za);
  BlkCustFunFatTag table = gc_blkCustFunFat;
  struct Restore {
    ~Restore() { qe::fat::SetFatHooksForTesting(nullptr); }
  } restore;
  qe::fat::SetFatHooksForTesting(&table);
  struct Case {
    const char *name;
    PFN_FatSign2GWithTip variant;
    bool kopr;
  } cases[] = {{"no tip", PlatformSign2GNoTip, false}, {"KOPR", PlatformSign2GNoTipForKOPR, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    table.Sign2GWithTip = c.variant;
    {
      auto lock = card_->lock();
      card_->engine().koprPolls = c.kopr;
    }
    ClearLog();
    BlkSign2GRequestTag request = Sm2WholeMessageRequest(message);
    card_->button().queue(fc::ButtonStep{2, fc::UserAction::Press, 0});
    u8 sig[64];
    u32 sigLen = sizeof sig;
    ASSERT_EQ(list_.CntSign2G(kSlot, 0, 1, 2, reinterpret_cast<u32 *>(&request), sig, &sigLen), 0u);
    EXPECT_TRUE(crypto::sm2VerifyDigest(Sm2Point(key, false), Sm2Point(key, true), digest, fc::Bytes(sig, sig + sigLen)));
    EXPECT_EQ(Seen({0x80, 0x38, 0x02, 0x81, 0x00}) >= 3, c.kopr) << "the KOPR poll waited through the busy answers";
    EXPECT_EQ(Seen({0x80, 0x38, 0x03, 0x00, 0x00}), c.kopr ? 1u : 0u) << "the KOPR result is fetched";
    card_->button().queue(fc::ButtonStep{0, fc::UserAction::Refuse, 0});
    sigLen = sizeof sig;
    EXPECT_EQ(list_.CntSign2G(kSlot, 0, 1, 2, reinterpret_cast<u32 *>(&request), sig, &sigLen), FAT_ERR_USER_CANCEL);
  }
}

TEST_F(FatContainerOpsTest, RefusedGenerationKeepsTheOldPair) {
  ASSERT_EQ(Verify("123456"), 0u);
  const fc::Bytes recordBefore = CardRecord(1);
  const u32 usedBefore = CardUsedFlags();
  const BlkAsymKeyTag keyBefore = PubKey(1, 2);
  EXPECT_EQ(GenKey(1, 2, ASYM_ALG_SM2, 256, fc::UserAction::Refuse), FAT_ERR_USER_CANCEL);
  EXPECT_EQ(CardRecord(1), recordBefore);
  EXPECT_EQ(CardUsedFlags(), usedBefore);
  // The old key still signs, and the next generation in another container does not take its pair.
  const fc::Bytes digest(32, 0x11);
  u8 sig[64];
  u32 sigLen = sizeof sig;
  ASSERT_EQ(list_.CntSign1G(kSlot, 0, 1, 2, HASH_ALG_SM3, digest.data(), 32, 0, sig, &sigLen), 0u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(Sm2Point(keyBefore, false), Sm2Point(keyBefore, true), digest,
                                      fc::Bytes(sig, sig + sigLen)));
  u32 cnt = 0;
  ASSERT_EQ(Create("Other", &cnt), 0u);
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  EXPECT_NE(CardPair(cnt, 2), CardPair(1, 2));

  // A successful generation for a key set that has a pair frees the old one only afterwards.
  const u32 old = CardPair(1, 2);
  ASSERT_EQ(GenKey(1, 2, ASYM_ALG_SM2, 256), 0u);
  EXPECT_NE(CardPair(1, 2), old);
  EXPECT_EQ(CardUsedFlags() & 1u << (old - 1), 0u);
  EXPECT_NE(CardUsedFlags() & 1u << (CardPair(1, 2) - 1), 0u);
}

TEST_F(FatContainerOpsTest, CertificatesAreWrittenAndReadBack) {
  u32 cnt = 0;
  ASSERT_EQ(Create("Certs", &cnt), 0u);
  const fc::Bytes cert = fc::selfSignedCertificate(crypto::sm2Generate(), "Written Certificate");
  ASSERT_EQ(list_.CntWriteCert(kSlot, 0, cnt, 2, cert.data(), static_cast<u32>(cert.size())), 0u);
  EXPECT_EQ(list_.CntWriteCert(kSlot, 0, cnt, 2, cert.data(), static_cast<u32>(cert.size())), FAT_ERR_EXISTS);
  u32 len = 0;
  ASSERT_EQ(list_.CntReadCert(kSlot, 0, cnt, 2, nullptr, &len), 0u);
  EXPECT_EQ(len, cert.size());
  fc::Bytes back(len);
  len -= 1;
  EXPECT_EQ(list_.CntReadCert(kSlot, 0, cnt, 2, back.data(), &len), FAT_ERR_SHORT_BUFFER);
  EXPECT_EQ(len, cert.size());
  ASSERT_EQ(list_.CntReadCert(kSlot, 0, cnt, 2, back.data(), &len), 0u);
  EXPECT_EQ(back, cert);
  EXPECT_EQ(list_.CntReadCert(kSlot, 0, cnt, 1, back.data(), &len), FAT_ERR_CERT);
  {
    auto lock = card_->lock();
    const fc::Bytes record = CardRecord(cnt);
    const u32 slot = record[64 + 6];
    auto stored = fc::AllocationTable(card_->state()).certificate(slot);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, cert);
  }
}

TEST_F(FatContainerOpsTest, HostEncryptsAndTheTokenDecrypts) {
  ASSERT_EQ(Verify("123456"), 0u);
  u32 cnt = 0;
  ASSERT_EQ(Create("Crypt", &cnt), 0u);
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  const u32 pair = CardPair(cnt, 1);
  const BlkAsymKeyTag key = PubKey(cnt, 1);
  fc::Bytes message(300);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i);

  // SM2 by OpenSSL on the host (C1 C3 C2, the order this token asks for), one shot on the token.
  auto cipher = crypto::sm2Encrypt(Sm2Point(key, false), Sm2Point(key, true), message);
  ASSERT_TRUE(cipher.has_value());
  u8 plain[512];
  u32 plainLen = sizeof plain;
  ASSERT_EQ(list_.CntDec(kSlot, 0, cnt, 1, 1, cipher->data(), static_cast<u32>(cipher->size()), plain, &plainLen), 0u);
  EXPECT_EQ(fc::Bytes(plain, plain + plainLen), message);

  // In parts the token streams C1 C2 C3: two middle parts and the last.
  fc::Bytes streamed(cipher->begin(), cipher->begin() + 64);
  streamed.insert(streamed.end(), cipher->begin() + 96, cipher->end());
  streamed.insert(streamed.end(), cipher->begin() + 64, cipher->begin() + 96);
  fc::Bytes out;
  const u32 parts[][2] = {{0, 192}, {192, 128}, {320, static_cast<u32>(streamed.size()) - 320}};
  for (u32 i = 0; i < 3; ++i) {
    plainLen = sizeof plain;
    ASSERT_EQ(list_.CntDec(kSlot, 0, cnt, 1, i == 2 ? 1 : 0, streamed.data() + parts[i][0], parts[i][1], plain,
                           &plainLen),
              0u)
        << i;
    out.insert(out.end(), plain, plain + plainLen);
  }
  EXPECT_EQ(out, message);

  // The host side of the family: one last part comes out as C1 C3 C2, which OpenSSL opens; a message in
  // several parts cannot be put in that order and is refused at its last part.
  u8 enc[512];
  u32 encLen = sizeof enc;
  ASSERT_EQ(list_.CntEnc(kSlot, 0, cnt, 1, 1, 0, message.data(), 100, enc, &encLen), 0u);
  auto opened = crypto::sm2Decrypt(CardSm2Key(pair), fc::ByteView(enc, encLen));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, fc::Bytes(message.begin(), message.begin() + 100));
  encLen = sizeof enc;
  ASSERT_EQ(list_.CntEnc(kSlot, 0, cnt, 1, 0, 0, message.data(), 128, enc, &encLen), 0u);
  EXPECT_EQ(encLen, 64u + 128u);
  encLen = sizeof enc;
  EXPECT_EQ(list_.CntEnc(kSlot, 0, cnt, 1, 1, 0, message.data(), 10, enc, &encLen), 0xE0600019u);

  // RSA-2048: PKCS#1 type 2 on the host, the raw private operation on the token.
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_RSA, 2048), 0u);
  encLen = 0;
  ASSERT_EQ(list_.CntEnc(kSlot, 0, cnt, 2, 1, 0, message.data(), 100, nullptr, &encLen), 0u);
  EXPECT_EQ(encLen, 256u);
  ASSERT_EQ(list_.CntEnc(kSlot, 0, cnt, 2, 1, 0, message.data(), 100, enc, &encLen), 0u);
  plainLen = sizeof plain;
  ASSERT_EQ(list_.CntDec(kSlot, 0, cnt, 2, 1, enc, encLen, plain, &plainLen), 0u);
  u8 unpadded[256];
  u32 unpaddedLen = sizeof unpadded;
  ASSERT_EQ(QePaddingRemove(plain, plainLen, PADDING_PKCS1_TYPE2, 256, unpadded, &unpaddedLen), 0u);
  EXPECT_EQ(fc::Bytes(unpadded, unpadded + unpaddedLen), fc::Bytes(message.begin(), message.begin() + 100));
  EXPECT_EQ(list_.CntEnc(kSlot, 0, cnt, 2, 1, 1, message.data(), 100, enc, &encLen), FAT_ERR_PARAM) << "raw needs 256";
}

TEST_F(FatContainerOpsTest, ImportedKeysAreRecordedAndAnnounced) {
  ASSERT_EQ(Verify("123456"), 0u);
  u32 events = 0;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  const crypto::Sm2KeyPair host = crypto::sm2Generate();
  BlkAsymKeyTag key = Sm2Record(host, false);
  ASSERT_EQ(list_.CntWriteAsymKey(kSlot, 0, 1, 1, &key, 0), 0u);
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events & 0x10u, 0x10u) << "other processes learn of the new key";
  const BlkAsymKeyTag back = PubKey(1, 1);
  EXPECT_EQ(Sm2Point(back, false), host.x);
  EXPECT_EQ(Sm2Point(back, true), host.y);
  // The private key goes into a pair of its own together with its public half (computed from d here).
  BlkAsymKeyTag priv{};
  priv.type = ASYM_ALG_SM2;
  priv.length = 32;
  std::memcpy(priv.body.sm2.d, host.d.view().data(), 32);
  ASSERT_EQ(list_.CntWriteAsymKey(kSlot, 0, 1, 1, &priv, 1), 0u);
  const fc::Bytes digest(32, 0x24);
  u8 sig[64];
  u32 sigLen = sizeof sig;
  ASSERT_EQ(list_.CntSign1G(kSlot, 0, 1, 1, HASH_ALG_SM3, digest.data(), 32, 0, sig, &sigLen), 0u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(host.x, host.y, digest, fc::Bytes(sig, sig + sigLen)));
  EXPECT_EQ(Sm2Point(PubKey(1, 1), false), host.x);
  u32 match = 0;
  EXPECT_EQ(list_.CntCheckKeypairMatch(kSlot, 0, 1, 1, &match), 0u);
  EXPECT_EQ(match, 1u);
  // A public key alone leaves the key set without a private key.
  ASSERT_EQ(list_.CntWriteAsymKey(kSlot, 0, 1, 1, &key, 0), 0u);
  BlkCntInfoTag info{};
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, 1, &info), 0u);
  EXPECT_EQ(info.exchange.flags, 1u);
  BlkAsymKeyTag shortRsa{};
  shortRsa.type = ASYM_ALG_RSA;
  shortRsa.length = 100;
  EXPECT_EQ(list_.CntWriteAsymKey(kSlot, 0, 1, 1, &shortRsa, 0), FAT_ERR_PARAM);

  // An envelope: the SM2 private key under an SM4 session key wrapped to the container's signing key.
  const crypto::Sm2KeyPair imported = crypto::sm2Generate();
  const fc::Bytes session = crypto::randomBytes(16);
  const BlkAsymKeyTag signing = PubKey(1, 2);
  auto wrapped = crypto::sm2Encrypt(Sm2Point(signing, false), Sm2Point(signing, true), session);
  auto enciphered = crypto::encrypt(crypto::Cipher::Sm4, false, session, {}, imported.d.view());
  ASSERT_TRUE(wrapped && enciphered);
  BlkCosEnvelopeTag envelope{8, 128, wrapped->data(), static_cast<u32>(wrapped->size()), enciphered->data(),
                             static_cast<u32>(enciphered->size())};
  const BlkAsymKeyTag point = Sm2Record(imported, false);
  // A key kind the card does not know is refused before anything is sent; so is a wrapping key set without a pair.
  BlkCosEnvelopeTag unknown = envelope;
  unknown.kind = 7;
  ClearLog();
  EXPECT_EQ(list_.CntEnvImportAsymKey(kSlot, 0, 1, 1, 2, &unknown, &point), FAT_ERR_PARAM);
  u32 cnt = 0;
  ASSERT_EQ(Create("Empty", &cnt), 0u);
  EXPECT_EQ(list_.CntEnvImportAsymKey(kSlot, 0, cnt, 1, 2, &envelope, &point), 0xE0603107u);
  EXPECT_EQ(Seen({0x80, 0xFA}), 0u);
  const u32 before = CardPair(1, 1);
  ASSERT_EQ(list_.CntEnvImportAsymKey(kSlot, 0, 1, 1, 2, &envelope, &point), 0u);
  EXPECT_NE(CardPair(1, 1), before);
  EXPECT_EQ(CardUsedFlags() & 1u << (before - 1), 0u) << "the replaced pair is free";
  sigLen = sizeof sig;
  ASSERT_EQ(list_.CntSign1G(kSlot, 0, 1, 1, HASH_ALG_SM3, digest.data(), 32, 0, sig, &sigLen), 0u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(imported.x, imported.y, digest, fc::Bytes(sig, sig + sigLen)));
}

TEST_F(FatContainerOpsTest, KeyQueriesAndTheDeviceSignature) {
  ASSERT_EQ(Verify("123456"), 0u);
  u32 match = 0;
  ASSERT_EQ(list_.CntCheckKeypairMatch(kSlot, 0, 1, 2, &match), 0u);
  EXPECT_EQ(match, 1u);
  u32 usage = 0;
  EXPECT_EQ(list_.CntReadKeyUsage(kSlot, 0, 1, 2, &usage), 0u);
  EXPECT_EQ(list_.CntReadKeyUsage(kSlot, 0, 1, 1, &usage), FAT_ERR_NOT_FOUND) << "no exchange key";

  // The public key is read from the card once, then served from the shared block.
  const BlkAsymKeyTag key = PubKey(1, 2);
  ClearLog();
  PubKey(1, 2);
  EXPECT_EQ(Seen(), 0u);

  const u32 list[] = {1, 1, 2};
  u8 out[512];
  u32 outLen = sizeof out;
  ASSERT_EQ(list_.CntReadEncryptedPubKey(kSlot, 0, list, nullptr, out, &outLen), 0u);
  EXPECT_EQ(fc::Bytes(out + 4, out + 36), Sm2Point(key, false));

  BlkAsymKeyTag temp{};
  ASSERT_EQ(list_.GenTempKey(kSlot, ASYM_ALG_SM2, 256, &temp), 0u);
  EXPECT_EQ(temp.type, static_cast<u32>(ASYM_ALG_SM2));

  // Attestation of the container's key: the data must be that key.
  BlkFatDevSigRequestTag request{};
  request.mode = 1;
  fc::Bytes point = Sm2Point(key, false);
  const fc::Bytes y = Sm2Point(key, true);
  point.insert(point.end(), y.begin(), y.end());
  request.data = point.data();
  request.dataLen = 64;
  ASSERT_EQ(list_.CntGetDevSignature(kSlot, 0, 1, 2, &request), 0u);
  EXPECT_EQ(request.hashId2, static_cast<u32>(HASH_ALG_SM3));
  EXPECT_EQ(request.out2Len, 64u);
  EXPECT_GT(request.out3Len, 64u);
  {
    auto lock = card_->lock();
    card_->os().attestationExtra.assign(200, 0xEE);  // 264 bytes do not fit output 2
  }
  EXPECT_EQ(list_.CntGetDevSignature(kSlot, 0, 1, 2, &request), 0xE0602002u);
  point[0] ^= 1;
  EXPECT_EQ(list_.CntGetDevSignature(kSlot, 0, 1, 2, &request), FAT_ERR_PARAM);
  request.mode = 5;
  EXPECT_EQ(list_.CntGetDevSignature(kSlot, 0, 1, 2, &request), FAT_ERR_PARAM);
}

// The card checks an SM2 signature (made by OpenSSL with the key of pair 1) against the public key file it
// names: the signature, then the value it signs, then the file id.
TEST_F(FatContainerOpsTest, TheCardChecksAnSm2SignatureWithAPublicKeyFile) {
  const crypto::Sm2KeyPair key = CardSm2Key(1);
  const fc::Bytes value = crypto::sm3(fc::Bytes{'s', 'e', 'a', 'l'});
  fc::Bytes sig = crypto::sm2SignDigest(key, value);
  ASSERT_EQ(sig.size(), 64u);
  fc::Bytes otherValue = value;
  otherValue[0] ^= 1;
  fc::Bytes badSig = sig;
  badSig[40] ^= 1;
  struct Case {
    const char *name;
    u16 keyFile;
    const fc::Bytes &value, &sig;
    u32 want;
  } cases[] = {
      {"its own key", 0x8000, value, sig, 0u},
      {"another value", 0x8000, otherValue, sig, 0xE0616A80u},
      {"a damaged signature", 0x8000, value, badSig, 0xE0616A80u},
      {"an empty key file", 0x8005, value, sig, 0xE0616A88u},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CosSm2Verify(kSlot, c.keyFile, c.value.data(), 32, c.sig.data(), 64), c.want) << c.name;
  EXPECT_EQ(CosSm2Verify(kSlot, 0x8000, value.data(), 31, sig.data(), 64), 0xE0616700u) << "a short value";
}

TEST_F(FatContainerOpsTest, CertificateIndexGetsOneEntryPerCertificate) {
  const u32 request[] = {0, 1, 2};
  ASSERT_EQ(list_.SetParamEx(kSlot, 10, request), 0u);
  ASSERT_EQ(list_.SetParamEx(kSlot, 10, request), 0u) << "already indexed";
  fc::Bytes index;
  {
    auto lock = card_->lock();
    const fc::Bytes &t = card_->state().files.at(fc::fid::Table);
    index.assign(t.begin() + 225, t.begin() + 225 + 128);
  }
  EXPECT_EQ(fc::Bytes(index.begin(), index.begin() + 4), fc::Bytes({1, 1, 17, 2})) << "slot 1, SM2";
  EXPECT_EQ(std::string(index.begin() + 4, index.begin() + 8), "2026");
  EXPECT_EQ(std::string(index.begin() + 12, index.begin() + 16), "2036");
  EXPECT_EQ(index[21], 0) << "one entry";
  const u32 noCert[] = {0, 1, 1};
  EXPECT_EQ(list_.SetParamEx(kSlot, 10, noCert), FAT_ERR_CERT);
}

TEST_F(FatContainerOpsTest, SigningEdges) {
  ASSERT_EQ(Verify("123456"), 0u);
  const BlkAsymKeyTag key = PubKey(1, 2);
  const fc::Bytes digest(32, 0x33);
  u8 sig[64];
  u32 sigLen = 0;
  ASSERT_EQ(list_.CntSign1G(kSlot, 0, 1, 2, HASH_ALG_SM3, digest.data(), 32, 0, nullptr, &sigLen), 0u);
  EXPECT_EQ(sigLen, 64u) << "size query";
  // A card that answers empty has the signature fetched afterwards.
  {
    auto lock = card_->lock();
    card_->os().deferSign1G = true;
  }
  ClearLog();
  sigLen = sizeof sig;
  ASSERT_EQ(list_.CntSign1G(kSlot, 0, 1, 2, HASH_ALG_SM3, digest.data(), 32, 0, sig, &sigLen), 0u);
  EXPECT_EQ(Seen({0x80, 0x38, 0x03, 0x00}), 1u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(Sm2Point(key, false), Sm2Point(key, true), digest, fc::Bytes(sig, sig + sigLen)));
  // Second generation refused on the token.
  const fc::Bytes message(100, 0x44);
  BlkSign2GRequestTag request = Sm2WholeMessageRequest(message);
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Refuse, 0});
  sigLen = sizeof sig;
  EXPECT_EQ(list_.CntSign2G(kSlot, 0, 1, 2, reinterpret_cast<u32 *>(&request), sig, &sigLen), FAT_ERR_USER_CANCEL);
  // Keys that are not there, key specs that do not exist.
  EXPECT_EQ(list_.CntSign1G(kSlot, 0, 1, 1, HASH_ALG_SM3, digest.data(), 32, 0, sig, &sigLen), FAT_ERR_NOT_FOUND);
  EXPECT_EQ(list_.CntDec(kSlot, 0, 1, 3, 1, digest.data(), 32, sig, &sigLen), FAT_ERR_PARAM);
  EXPECT_EQ(list_.CntEnc(kSlot, 0, 1, 0, 1, 0, digest.data(), 32, sig, &sigLen), FAT_ERR_PARAM);
}

TEST_F(FatContainerOpsTest, Sm2KeyAgreementWithTheHost) {
  ASSERT_EQ(Verify("123456"), 0u);
  const BlkAsymKeyTag tokenKey = PubKey(1, 2);
  const fc::Bytes tokenX = Sm2Point(tokenKey, false), tokenY = Sm2Point(tokenKey, true);
  const fc::Bytes zToken = crypto::sm2Za(crypto::sm2DefaultId(), tokenX, tokenY);
  const fc::Bytes block(16, 0x5C);
  constexpr u32 kSm4 = 1024;

  // The token sponsors: its temporary key first, then the agreed key from the host's two keys.
  const crypto::Sm2KeyPair responder = crypto::sm2Generate(), responderTemp = crypto::sm2Generate();
  BlkAsymKeyTag tokenTemp{};
  const BlkAsymKeyTag responderKey = Sm2Record(responder, false), responderTempKey = Sm2Record(responderTemp, false);
  BlkFatSm2AgreementTag args{};
  args.tempKey = &tokenTemp;
  u32 agreement = 0;
  ASSERT_EQ(list_.CntSm2KeyAgreeGenData(kSlot, 0, 1, 2, kSm4, &args, nullptr, nullptr, nullptr, nullptr, &agreement),
            0u);
  EXPECT_EQ(agreement, kSm4);
  args.peerKey = &responderKey;
  args.peerTempKey = &responderTempKey;
  u32 keyId = 0;
  ASSERT_EQ(list_.CntSm2KeyAgreeGenKey(kSlot, 0, 1, kSm4, &args, nullptr, nullptr, nullptr, &keyId), 0u);
  auto agreed = crypto::sm2KeyExchange(responder, responderTemp, tokenX, tokenY, Sm2Point(tokenTemp, false),
                                       Sm2Point(tokenTemp, true), zToken,
                                       crypto::sm2Za(crypto::sm2DefaultId(), responder.x, responder.y), 16);
  ASSERT_TRUE(agreed.has_value());
  EXPECT_EQ(CardEncrypts(keyId, block), *crypto::encrypt(crypto::Cipher::Sm4, false, *agreed, {}, block));

  // The token responds: its temporary key and the agreed key in one step.
  const crypto::Sm2KeyPair sponsor = crypto::sm2Generate(), sponsorTemp = crypto::sm2Generate();
  const BlkAsymKeyTag sponsorKey = Sm2Record(sponsor, false), sponsorTempKey = Sm2Record(sponsorTemp, false);
  BlkFatSm2AgreementTag respond{};
  respond.peerKey = &sponsorKey;
  respond.peerTempKey = &sponsorTempKey;
  respond.tempKey = &tokenTemp;
  u32 second = 0;
  ASSERT_EQ(list_.CntSm2KeyAgreeGenDataAndKey(kSlot, 0, 1, 2, kSm4, &respond, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, &second),
            0u);
  EXPECT_NE(second, keyId);
  agreed = crypto::sm2KeyExchange(sponsor, sponsorTemp, tokenX, tokenY, Sm2Point(tokenTemp, false),
                                  Sm2Point(tokenTemp, true), crypto::sm2Za(crypto::sm2DefaultId(), sponsor.x, sponsor.y),
                                  zToken, 16);
  ASSERT_TRUE(agreed.has_value());
  EXPECT_EQ(CardEncrypts(second, block), *crypto::encrypt(crypto::Cipher::Sm4, false, *agreed, {}, block));

  // Only an SM2 key agrees; only a known cipher.
  EXPECT_EQ(list_.CntSm2KeyAgreeGenData(kSlot, 0, 1, 1, kSm4, &args, nullptr, nullptr, nullptr, nullptr, &agreement),
            FAT_ERR_NOT_FOUND);
  EXPECT_EQ(list_.CntSm2KeyAgreeGenData(kSlot, 0, 1, 2, 3, &args, nullptr, nullptr, nullptr, nullptr, &agreement),
            FAT_ERR_PARAM);
}

TEST_F(FatContainerOpsTest, CertificateStoreFullChangesNothing) {
  u32 cnt = 0;
  ASSERT_EQ(Create("Big", &cnt), 0u);
  const fc::Bytes huge(31 * 512 + 1, 0x30);  // one unit is taken by the prepared certificate
  const fc::Bytes before = [&] {
    auto lock = card_->lock();
    return card_->state().files.at(fc::fid::Table);
  }();
  EXPECT_EQ(list_.CntWriteCert(kSlot, 0, cnt, 2, huge.data(), static_cast<u32>(huge.size())), FAT_ERR_NO_FREE_ID);
  auto lock = card_->lock();
  EXPECT_EQ(card_->state().files.at(fc::fid::Table), before);
}

TEST_F(FatContainerOpsTest, DeletingOneHalfOrOneKeySet) {
  ASSERT_EQ(Verify("123456"), 0u);
  u32 cnt = 0;
  ASSERT_EQ(Create("Halves", &cnt), 0u);
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), 0u);
  const u32 exchangePair = CardPair(cnt, 1), signPair = CardPair(cnt, 2);
  // The public key alone: the private key stays and still signs.
  ASSERT_EQ(list_.CntDelete(kSlot, 0, cnt, 0x1001), 0u);
  BlkCntInfoTag info{};
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, cnt, &info), 0u);
  EXPECT_EQ(info.exchange.flags, 2u);
  EXPECT_NE(CardUsedFlags() & 1u << (exchangePair - 1), 0u);
  // The signing key set with its pair: erased after the button, its pair freed, the exchange set untouched.
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.CntDelete(kSlot, 0, cnt, 0x32), 0u);
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, cnt, &info), 0u);
  EXPECT_EQ(info.sign.flags, 0u);
  EXPECT_EQ(info.exchange.flags, 2u);
  EXPECT_EQ(CardUsedFlags() & 1u << (signPair - 1), 0u);
  EXPECT_NE(CardUsedFlags() & 1u << (exchangePair - 1), 0u);
  // A refused erase changes nothing.
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Refuse, 0});
  const fc::Bytes record = CardRecord(cnt);
  EXPECT_EQ(list_.CntDelete(kSlot, 0, cnt, 0x33), FAT_ERR_USER_CANCEL);
  EXPECT_EQ(CardRecord(cnt), record);
  EXPECT_EQ(list_.CntDelete(kSlot, 0, cnt, 0x40), FAT_ERR_PARAM);
}

// A token without key-usage support: signing keys take pairs 1..4, exchange keys 5..8.
class FatSplitKeyPairsTest : public FatContainerOpsTest {
 protected:
  fc::CardState State() override {
    fc::CardState state = fc::testing::sharedReady();
    state.capability[3] &= 0x7F;
    state.flagByte &= 0x7F;
    return state;
  }
};

TEST_F(FatSplitKeyPairsTest, KeyPairRangesSplitByKeySpec) {
  ASSERT_EQ(Verify("123456"), 0u);
  // The product puts every generated key in the signing range.
  u32 cnt = 0;
  ASSERT_EQ(Create("Split", &cnt), 0u);
  ASSERT_EQ(GenKey(cnt, 1, ASYM_ALG_SM2, 256), 0u);
  EXPECT_EQ(CardPair(cnt, 1), 2u);
  std::vector<u32> pairs;
  for (u32 i = 0; i < 3; ++i) {
    u32 next = 0;
    ASSERT_EQ(Create("Split" + std::to_string(i), &next), i < 2 ? 0u : FAT_ERR_NO_FREE_ID);
    if (i < 2) {
      ASSERT_EQ(GenKey(next, 2, ASYM_ALG_SM2, 256), 0u);
      pairs.push_back(CardPair(next, 2));
    }
  }
  EXPECT_EQ(pairs, std::vector<u32>({3, 4}));
  // Range 1..4 used up: the next generation is refused and the key set keeps what it had.
  const fc::Bytes record = CardRecord(cnt);
  EXPECT_EQ(GenKey(cnt, 2, ASYM_ALG_SM2, 256), FAT_ERR_NO_FREE_ID);
  EXPECT_EQ(CardRecord(cnt), record);
  // An envelope import chooses by its own key spec: the exchange key goes to 5..8.
  const crypto::Sm2KeyPair imported = crypto::sm2Generate();
  const fc::Bytes session = crypto::randomBytes(16);
  auto enciphered = crypto::encrypt(crypto::Cipher::Sm4, false, session, {}, imported.d.view());
  ASSERT_TRUE(enciphered.has_value());
  BlkCosEnvelopeTag envelope{8, 128, session.data(), 16, enciphered->data(), static_cast<u32>(enciphered->size())};
  ASSERT_EQ(list_.CntEnvImportAsymKey(kSlot, 0, cnt, 1, 0, &envelope, nullptr), 0u);
  EXPECT_EQ(CardPair(cnt, 1), 5u);
  EXPECT_EQ(CardUsedFlags() & 1u << 1, 0u) << "the exchange set's old pair 2 is free";
}

}  // namespace
}  // namespace talv::fat_testing
