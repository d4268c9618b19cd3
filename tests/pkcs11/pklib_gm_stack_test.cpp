// The back end on the emulated GM token through the real stack: the listing of every application when the
// product names none, the special certificates a GM token keeps in two files named after a container, a
// private key imported from a template, which then signs what OpenSSL verifies, an RSA key pair unwrapped
// from the GM wrapped-key blob, which then decrypts what OpenSSL encrypted to it, and container records read
// again after a card error or holding bad card data. On the tokens of both families: a short write read back.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/pkcs11/pklib_state.h"
#include "sim/fatcard/token_factory.h"
#include "slot/xslot/xslot.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/slot/lib/openssl_verify.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/support/peak_memory.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_context.h"

namespace talv::pkcs11_testing {
namespace {

namespace crypto = sim::fatcard::crypto;
using talv::slot_testing::Family;

constexpr u32 kSlot = 1;
constexpr u64 kAnyClass = 0xFFFFFFFF;

// The back end on the token of the test's family, with the user PIN "123456" verified.
class PklibStackTest : public talv::slot_testing::SlotFamilyStackTest {
 protected:
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    PlatConfig().pinCacheType = 1;
    PlatConfig().pinCacheLifetime = 0;
    PlugToken();
    if (!Gm()) SetUserPin("123456");
    ASSERT_EQ(PKLib_Initialize(), 0u);
    for (int i = 0; i < 30000 && Slots() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Slots(), 1u);
    app_ = Gm() ? OpenApp("TALVAPP") : kSlot;  // the Fat token's one application is its slot
    ASSERT_EQ(XSlotVerifyPin(app_, 1, reinterpret_cast<const u8 *>("123456"), 6), 0u);
  }
  void TearDown() override {
    PKLib_Finalize();
    SlotFamilyStackTest::TearDown();
  }
  static u64 Slots() {
    u64 n = 0;
    return PKLib_ListSlot(0, nullptr, &n) == 0 ? n : 0;
  }
  static u32 OpenApp(const char *name) {
    u32 app = 0;
    EXPECT_EQ(XSlotAppOpen(kSlot, name, &app), 0u) << name;
    return app;
  }
  static std::set<u64> Listed(u64 objectClass) {
    u64 handles[128] = {}, count = 128;
    EXPECT_EQ(PKLib_ListObject(kSlot, handles, &count, objectClass, 0), 0u);
    return std::set<u64>(handles, handles + std::min<u64>(count, 128));
  }
  // A container with an SM2 signing pair made by the token (the Fat token asks for its button first).
  u32 SigningContainer(u32 app, const char *name) {
    u32 cnt = 0;
    EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
    if (!Gm()) card_->button().queue(sim::fatcard::ButtonStep{1, sim::fatcard::UserAction::Press, 0});
    EXPECT_EQ(XSlotCntGenKey(cnt, 2, ASYM_ALG_SM2, 256, 0), 0u);
    return cnt;
  }
  u32 app_ = 0;
};

// What holds on the GM token.
class PklibGmTest : public PklibStackTest {};
// What holds on the tokens of both families alike.
class PklibFamiliesTest : public PklibStackTest {};

// With no application named by the product, the listing walks every application of the token.
TEST_P(PklibGmTest, ListingWalksEveryApplicationWhenNoneIsNamed) {
  u32 second = 0;
  const std::string pin = "11223344";  // the product asks for eight characters at least
  ASSERT_EQ(XSlotAppCreate(kSlot, "SECONDAPP", reinterpret_cast<const u8 *>("87654321"), 8, 6,
                           reinterpret_cast<const u8 *>(pin.data()), 8, 6, 0xFF, &second),
            0u);
  ASSERT_EQ(XSlotVerifyPin(second, 1, reinterpret_cast<const u8 *>(pin.data()), 8), 0u);
  SigningContainer(app_, "FirstCnt");
  SigningContainer(second, "SecondCnt");

  const std::set<u64> named = Listed(kAnyClass);
  PlatConfig().appName[0] = '\0';
  const std::set<u64> every = Listed(kAnyClass);
  EXPECT_GT(every.size(), named.size());
  for (u64 h : named) EXPECT_TRUE(every.count(h)) << h;
}

// A special certificate: "<container>Cert0" holds the certificate, "<container>CertA0" its attributes; the
// back end lists it as a certificate, reads attributes and value back and deletes both files.
TEST_P(PklibGmTest, SpecialCertificatesAreListedReadAndDeleted) {
  const u32 cnt = SigningContainer(app_, "SpecialCnt");
  const Bytes cert = sim::fatcard::selfSignedCertificate(crypto::sm2Generate(), "special");
  AttrBuilder attrs;
  attrs.U32(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, "special").Add(CKA_VALUE, cert);
  ASSERT_EQ(pkUpdateSpecialCertObject(kSlot, app_, cnt, 0, attrs.data(), attrs.size(), 0), 0u);
  u32 file = 0;
  ASSERT_EQ(XSlotFileFindEx(app_, "SpecialCntCert0", &file), 0u);
  ASSERT_EQ(XSlotFileFindEx(app_, "SpecialCntCertA0", &file), 0u);

  const std::set<u64> certs = Listed(CKO_CERTIFICATE);
  u64 special = 0;
  for (u64 h : certs) {
    u64 length = 0;
    ASSERT_EQ(PKLib_ReadObject(kSlot, h, nullptr, &length), 0x150u) << "the length of a read asked with no room";
    Bytes read(length);
    ASSERT_EQ(PKLib_ReadObject(kSlot, h, read.data(), &length), 0u);
    for (const auto &[type, value] : Records(read.data(), length))
      if (type == CKA_VALUE && value == cert) special = h;
  }
  ASSERT_NE(special, 0u) << "listed with its value";
  ASSERT_EQ(PKLib_DeleteObject(kSlot, special), 0u);
  EXPECT_NE(XSlotFileFindEx(app_, "SpecialCntCert0", &file), 0u);
  EXPECT_NE(XSlotFileFindEx(app_, "SpecialCntCertA0", &file), 0u);
  EXPECT_EQ(Listed(CKO_CERTIFICATE).count(special), 0u);
}

// An SM2 private key from a template lands in the container on the GM token and signs there.
TEST_P(PklibGmTest, ImportedPrivateKeySignsOnTheToken) {
  const crypto::Sm2KeyPair key = crypto::sm2Generate();
  u32 cnt = 0;
  ASSERT_EQ(XSlotCntCreate(app_, "imp", &cnt), 0u);
  AttrBuilder list;
  list.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, 0x10001).Text(CKA_LABEL, "imp").Text(CKA_ID, "imp#1")
      .Add(0x10002, key.x).Add(0x10003, key.y).Add(0x10004, Bytes(key.d.view().begin(), key.d.view().end()));
  ASSERT_EQ(SlotUpdatePriKeyObject_pkcs(kSlot, app_, cnt, 2, list.data(), list.size(), 0), 0u);

  BlkAsymKeyTag pub{};
  ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2, &pub), 0u);
  EXPECT_EQ(Bytes(pub.body.sm2.x, pub.body.sm2.x + 32), key.x);
  const Bytes digest = crypto::sm3(Bytes{'p', 'a', 'y'});
  u32 hash = 0;
  ASSERT_EQ(XSlotHashInit(kSlot, 0x80000006, &hash), 0u);
  ASSERT_EQ(XSlotHashSetValue(hash, digest.data()), 0u);
  u8 sig[128];
  u32 sigLen = sizeof sig;
  ASSERT_EQ(XSlotCntSignHash(cnt, 2, hash, sig, &sigLen), 0u);
  XSlotHashRelease(hash);
  ASSERT_EQ(sigLen, 64u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(key.x, key.y, digest, Bytes(sig, sig + 64)));
}

// The GM wrapped-key blob (little-endian): version 1, CKM_RSA_PKCS, SM4-ECB, the SM4 key in PKCS#1 v1.5 type 2
// under the container's signing key, then the new pair (modulus, 4-byte exponent, D, P, Q, DP, DQ, QINV) under
// the SM4 key. The pair becomes the container's exchange key.
TEST_P(PklibGmTest, RsaKeyPairOfTheWrappedBlobIsUnwrappedAndDecrypts) {
  u32 cnt = 0;
  ASSERT_EQ(XSlotCntCreate(app_, "wrapgm", &cnt), 0u);
  ASSERT_EQ(XSlotCntGenKey(cnt, 2, ASYM_ALG_RSA, 1024, 0), 0u);
  BlkAsymKeyTag signing{};
  ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2, &signing), 0u);
  const Bytes n(signing.body.rsa.n, signing.body.rsa.n + 128), e{0x01, 0x00, 0x01};

  auto type2 = [](const Bytes &payload) {
    Bytes block{0x00, 0x02};
    for (u8 b : crypto::randomBytes(128 - payload.size() - 3)) block.push_back(b == 0 ? 0x77 : b);
    block.push_back(0x00);
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
  };
  auto leftPad = [](sim::fatcard::ByteView v, size_t width) {
    Bytes out(width - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  const crypto::RsaKey pair = crypto::rsaGenerate(1024);
  const Bytes sm4Key = crypto::randomBytes(16);
  const Bytes wrapped = *crypto::rsaPublicRaw(n, e, type2(sm4Key));
  Bytes parts = leftPad(pair.n, 128);
  for (const Bytes &part : {leftPad(pair.e, 4), leftPad(pair.d.view(), 128), leftPad(pair.p.view(), 64),
                            leftPad(pair.q.view(), 64), leftPad(pair.dp.view(), 64), leftPad(pair.dq.view(), 64),
                            leftPad(pair.qinv.view(), 64)})
    parts.insert(parts.end(), part.begin(), part.end());
  parts.resize((parts.size() + 15) / 16 * 16, 0);
  const Bytes enciphered = *crypto::encrypt(crypto::Cipher::Sm4, false, sm4Key, {}, parts);
  Bytes blob;
  auto le = [&blob](u32 v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<u8>(v >> (8 * i)));
  };
  le(1, 2);
  le(1, 4);        // CKM_RSA_PKCS
  le(0x10007, 4);  // SM4 in ECB mode
  le(static_cast<u32>(wrapped.size()), 4);
  blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  le(static_cast<u32>(enciphered.size()), 4);
  blob.insert(blob.end(), enciphered.begin(), enciphered.end());

  AttrBuilder list;
  list.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_DECRYPT, true).Text(CKA_LABEL, "wrapgm")
      .Text(CKA_ID, "wrapgm#2");
  u64 key = 0;
  ASSERT_EQ(PKLib_UnwrapKey(kSlot, CKK_RSA, 0, list.data(), list.size(), blob.data(), blob.size(), &key), 0u);
  BlkAsymKeyTag exchange{};
  ASSERT_EQ(XSlotCntReadPubKey2(cnt, 1, &exchange), 0u);
  EXPECT_EQ(Bytes(exchange.body.rsa.n, exchange.body.rsa.n + 128), pair.n);

  const Bytes message{'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e', 'd'};
  const Bytes cipher = *crypto::rsaPublicRaw(pair.n, pair.e, type2(message));
  Bytes plain(128);
  u64 length = plain.size();
  ASSERT_EQ(PKLib_PriKeyDec(kSlot, key, plain.data(), &length, cipher.data(), cipher.size(), 1), 0u);
  plain.resize(length);
  EXPECT_EQ(plain, message);
  blob[0] = 2;
  EXPECT_EQ(PKLib_UnwrapKey(kSlot, CKK_RSA, 0, list.data(), list.size(), blob.data(), blob.size(), &key), 0x110u)
      << "a version other than 1";
}

// A GM token that claims 128 MiB for its files and for the attribute files of a container: the size of a file, of
// a data object and of stored attributes is the card's failure through the slot interface and through the
// back end's reads, before any room is taken by it (this process's peak memory does not grow by the claim).
TEST_P(PklibGmTest, ObjectSizesNoTokenCanHoldAreTheCardsFailure) {
  constexpr u32 kClaim = 0x8000000;
  u32 tokenType = 0;
  ASSERT_EQ(qe::pkcs11::ReadTokenType(kSlot, &tokenType), 0u);
  // A special certificate put on the card behind the library's back, so that its files' sizes come from the card.
  const u32 special = SigningContainer(app_, "HostileCnt");
  for (sim::gmcard::GmApp &cardApp : gmCard_->state().apps)
    if (cardApp.name == "TALVAPP") {
      cardApp.files["HostileCntCert0"].data = sim::fatcard::selfSignedCertificate(crypto::sm2Generate(), "claim");
      cardApp.files["HostileCntCertA0"].data = Bytes(40, 1);
    }
  u32 dataId = 0;
  const Bytes data(16, 7);
  ASSERT_EQ(XSlotObjectCreate(app_, 0, static_cast<u32>(data.size()), &dataId), 0u);
  ASSERT_EQ(XSlotObjectWrite(app_, dataId, data.data(), static_cast<u32>(data.size())), 0u);
  gmCard_->os().fileSize = kClaim;
  gmCard_->os().attrFileSize = kClaim;
  const u32 claimed = SigningContainer(app_, "ClaimCnt");  // its record takes the claimed attribute sizes
  u32 publicId = 0, specialHandle = 0, publicHandle = 0;
  ASSERT_EQ(XSlotObjectGetKeyPairId(claimed, 2, &publicId, nullptr, nullptr), 0u);
  ASSERT_EQ(MakeCntObjectHandle(tokenType, 0, special, kItemCertificate, &specialHandle), 0u);
  ASSERT_EQ(MakeCntObjectHandle(tokenType, 2, claimed, kItemPublicKey, &publicHandle), 0u);
  const u64 dataHandle = MakeObjectHandle(app_, tokenType, dataId, 0, CKO_DATA);
  const auto pklibRead = [](u64 handle) {
    u64 length = 0;
    const u32 rc = PKLib_ReadObject(kSlot, handle, nullptr, &length);
    EXPECT_EQ(length, 0u) << "no length handed out";
    return rc;
  };
  const auto slotRead = [](u32 app, u32 id) {
    u32 length = 7;
    const u32 rc = XSlotObjectRead(app, id, nullptr, &length);
    EXPECT_EQ(length, 7u) << "no length handed out";
    return rc;
  };
  const struct {
    const char *name;
    std::function<u32()> call;
  } cases[] = {
      {"file found through the slot", [&] {
         u32 file = 0;
         return XSlotFileFindEx(app_, "HostileCntCert0", &file);
       }},
      {"data object size through the slot", [&] { return slotRead(app_, dataId); }},
      {"stored attribute size through the slot", [&] { return slotRead(app_, publicId); }},
      {"special certificate read by the back end", [&] { return pklibRead(specialHandle); }},
      {"data object read by the back end", [&] { return pklibRead(dataHandle); }},
      {"public key with stored attributes read by the back end", [&] { return pklibRead(publicHandle); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    u32 rc = 0;
    EXPECT_LT(talv::testing::PeakMemoryGrowthKiB([&] { rc = c.call(); }), talv::testing::kOrdinaryGrowthKiB);
    EXPECT_EQ(rc, kTokenBadCardData);
  }
}

// Stored certificate attributes written with fewer bytes than the object was made for: the object keeps its size,
// and a read answers exactly the bytes read, the certificate right behind them, never the sized total.
TEST_P(PklibFamiliesTest, AReadAnswersTheBytesItRead) {
  const u32 cnt = SigningContainer(app_, "ShortCnt");
  const Bytes cert = sim::fatcard::selfSignedCertificate(crypto::sm2Generate(), "short");
  ASSERT_EQ(XSlotCntWriteCert(cnt, 2, cert.data(), static_cast<u32>(cert.size())), 0u);
  u32 certId = 0;
  ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, 2, nullptr, nullptr, &certId), 0u);
  ASSERT_EQ(XSlotCntObjectCreate(app_, CKO_CERTIFICATE, &certId, 1000), 0u);
  AttrBuilder attrs;
  attrs.U32(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, "short");
  ASSERT_LT(attrs.size(), 1000u);
  ASSERT_EQ(XSlotObjectWrite(app_, certId, attrs.data(), attrs.size()), 0u);

  Bytes expected(attrs.data(), attrs.data() + attrs.size());
  AttrBuilder value;
  value.Add(CKA_VALUE, cert);
  expected.insert(expected.end(), value.data(), value.data() + value.size());
  u32 sized = 0;
  ASSERT_EQ(GetCertAttr(0, app_, cnt, 2, 0, nullptr, &sized), 0u);
  Bytes read(sized, 0xEE);
  u32 length = sized;
  ASSERT_EQ(GetCertAttr(0, app_, cnt, 2, 0, read.data(), &length), 0u);
  read.resize(length);
  EXPECT_EQ(read, expected);

  u32 tokenType = 0, handle = 0;
  ASSERT_EQ(qe::pkcs11::ReadTokenType(kSlot, &tokenType), 0u);
  ASSERT_EQ(MakeCntObjectHandle(tokenType, 2, cnt, kItemCertificate, &handle), 0u);
  u64 total = sized;
  read.assign(sized, 0xEE);
  ASSERT_EQ(PKLib_ReadObject(kSlot, handle, read.data(), &total), 0u);
  read.resize(total);
  EXPECT_EQ(read, expected);
}

// The containers' records read again from the card, with one card error on the second container's public
// key: the listing answers the error, the next listing has every key again, and deleting the second
// container's public key leaves its signing key pair on the card.
TEST_P(PklibGmTest, OneCardErrorWhileARecordIsReadLosesNoKey) {
  SigningContainer(app_, "KeptFirst");
  const u32 second = SigningContainer(app_, "KeptSecond");
  const std::set<u64> before = Listed(kAnyClass);
  u32 tokenType = 0, publicHandle = 0, privateHandle = 0;
  ASSERT_EQ(qe::pkcs11::ReadTokenType(kSlot, &tokenType), 0u);
  ASSERT_EQ(MakeCntObjectHandle(tokenType, 2, second, kItemPublicKey, &publicHandle), 0u);
  ASSERT_EQ(MakeCntObjectHandle(tokenType, 2, second, kItemPrivateKey, &privateHandle), 0u);
  ASSERT_EQ(before.count(publicHandle), 1u);
  ASSERT_EQ(before.count(privateHandle), 1u);

  BlkGMTokenMngInfoTag *ctx = nullptr;
  ASSERT_EQ(gmGetInfo(kSlot, &ctx), 0u);
  for (u32 k = 0; k < kGMCntCount; ++k) *qe::gm::CntRecord(ctx, k) = BlkGMTokenCntInfoTag{};  // as a new shared block
  {
    auto lock = gmCard_->lock();
    gmCard_->engine().faults.push_back({{0x80, 0x88, 0x00}, 2, false, 0x6581, std::nullopt, std::nullopt, 0});
  }
  u64 handles[128] = {}, count = 128;
  EXPECT_NE(PKLib_ListObject(kSlot, handles, &count, kAnyClass, 0), 0u) << "a listing with a container missing";
  EXPECT_EQ(Listed(kAnyClass), before);

  ASSERT_EQ(PKLib_DeleteObject(kSlot, publicHandle), 0u);
  std::set<u64> after = before;
  after.erase(publicHandle);
  EXPECT_EQ(Listed(kAnyClass), after);
  const sim::gmcard::GmApp *cardApp = gmCard_->state().appByName("TALVAPP");
  ASSERT_NE(cardApp, nullptr);
  bool signingPairKept = false;
  for (const sim::gmcard::GmContainer &c : cardApp->containers)
    if (c.name == "KeptSecond") signingPairKept = c.sign.has_value();
  EXPECT_TRUE(signingPairKept);
}

// A container whose record claims 128 MiB for its attribute files is bad card data: its information answers the
// card's failure, and the listing passes over it alone, answering success with the other container's keys.
TEST_P(PklibGmTest, TheListingPassesOverOnlyARecordOfBadCardData) {
  const u32 good = SigningContainer(app_, "GoodCnt");
  gmCard_->os().attrFileSize = 0x8000000;
  const u32 claimed = SigningContainer(app_, "ClaimCnt");
  BlkCntInfoTag info{};
  EXPECT_EQ(XSlotCntGetInfo(claimed, &info), kTokenBadCardData);
  u32 tokenType = 0;
  ASSERT_EQ(qe::pkcs11::ReadTokenType(kSlot, &tokenType), 0u);
  const std::set<u64> listed = Listed(kAnyClass);
  for (u32 kind : {kItemPublicKey, kItemPrivateKey}) {
    u32 goodHandle = 0, claimedHandle = 0;
    ASSERT_EQ(MakeCntObjectHandle(tokenType, 2, good, kind, &goodHandle), 0u);
    ASSERT_EQ(MakeCntObjectHandle(tokenType, 2, claimed, kind, &claimedHandle), 0u);
    EXPECT_EQ(listed.count(goodHandle), 1u) << kind;
    EXPECT_EQ(listed.count(claimedHandle), 0u) << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(Gm, PklibGmTest, ::testing::Values(Family::Gm), talv::slot_testing::FamilyName);
INSTANTIATE_TEST_SUITE_P(Families, PklibFamiliesTest, ::testing::Values(Family::Fat, Family::Gm),
                         talv::slot_testing::FamilyName);

}  // namespace
}  // namespace talv::pkcs11_testing
