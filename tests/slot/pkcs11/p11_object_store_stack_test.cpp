// The object store and key-pair generation through the exported back end, against the emulated Fat token,
// with the GUID keyset model in the hook table: data objects and secret keys, private-key import, the
// certificate and public-key objects of a key pair, stored and default attribute lists, updates, deletion
// down to the removal of the emptied container, and generated key pairs whose signatures OpenSSL verifies.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/p11_guid_keysets.h"
#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/slot/lib/openssl_verify.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"

namespace talv::p11_testing {
namespace {

using talv::pkcs11_testing::AttrBuilder;
using talv::pkcs11_testing::Records;
using talv::slot_testing::RsaMessageVerifies;
using talv::slot_testing::Sm2MessageVerifies;

constexpr u32 kCkaClass = 0x0, kCkaToken = 0x1, kCkaPrivate = 0x2, kCkaLabel = 0x3, kCkaValue = 0x11,
              kCkaCertType = 0x80, kCkaKeyType = 0x100, kCkaId = 0x102, kCkaSign = 0x108, kCkaVerify = 0x10A,
              kCkaModulus = 0x120, kCkaModulusBits = 0x121, kCkaPublicExponent = 0x122, kCkaPrivateExponent = 0x123,
              kCkaPrime1 = 0x124, kCkaPrime2 = 0x125, kCkaExponent1 = 0x126, kCkaExponent2 = 0x127,
              kCkaCoefficient = 0x128, kCkaSm2X = 0x10002, kCkaSm2Y = 0x10003, kCkaSm2D = 0x10004;
constexpr u32 kCkkSm2 = 0x10001;
constexpr u64 kAnyClass = 0xFFFFFFFF, kCkmSm3 = 0x10005, kCkmSha256 = 0x250;

u32 SignHook(u32, u32, u32 cnt, u32 keySpec, u32, u32 hash, u8 *sig, u32 *sigLen) {
  return XSlotCntSignHash(cnt, keySpec, hash, sig, sigLen);
}

using RecordMap = std::multimap<u32, fc::Bytes>;
// The first value of a type, or a marker that no list holds.
fc::Bytes ValueOf(const RecordMap &m, u32 type) {
  auto it = m.find(type);
  return it == m.end() ? fc::Bytes{'n', 'o', 'n', 'e'} : it->second;
}
RecordMap AsMap(const fc::Bytes &list) {
  RecordMap m;
  for (auto &[type, value] : Records(list.data(), list.size())) m.emplace(type, value);
  return m;
}

class P11ObjectStoreTest : public P11KeysFatTest {
 protected:
  void SetUp() override {
    P11KeysFatTest::SetUp();
    hooks_.GetDefaultCkaId = PlatformPkcsGetDefaultCkaIdByPubKey;
    hooks_.FindKeysetForGenKeyPair = PlatformPkcsFindKeysetForGenKeyPairByGuid;
    hooks_.FindKeysetForCreateCntObj = PlatformPkcsFindKeysetForCreateCntObjByGuid;
    hooks_.CntSign = SignHook;
    InstallHooks();
  }
  static u32 Create(u32 objectClass, const AttrBuilder &list, u64 *handle) {
    BlkPklibTemplateTag t{objectClass, const_cast<u8 *>(list.data()), list.size()};
    return PKLib_CreateObject(kSlot, handle, &t);
  }
  // The length first (a null buffer with room 0 answers 0x150 and the length), then the list.
  static fc::Bytes Read(u64 handle, u32 *rc = nullptr) {
    u64 length = 0;
    u32 result = PKLib_ReadObject(kSlot, handle, nullptr, &length);
    fc::Bytes out(length);
    if (result == 0 || result == 0x150) result = PKLib_ReadObject(kSlot, handle, out.data(), &length);
    if (rc != nullptr) *rc = result;
    EXPECT_EQ(result == 0 ? length : out.size(), out.size());
    return result == 0 ? out : fc::Bytes{};
  }
  static std::set<u64> Listed(u64 objectClass, u64 visibility) {
    u64 handles[64] = {}, count = 64;
    EXPECT_EQ(PKLib_ListObject(kSlot, handles, &count, objectClass, visibility), 0u);
    return std::set<u64>(handles, handles + count);
  }
  static u64 HashOf(u64 mechanism, const fc::Bytes &message) {
    u64 hash = 0;
    EXPECT_EQ(PKLib_HashInit(kSlot, mechanism, &hash), 0u);
    EXPECT_EQ(PKLib_HashUpdate(hash, message.data(), message.size()), 0u);
    EXPECT_EQ(PKLib_HashFinal(hash, nullptr, nullptr), 0u);
    return hash;
  }
  fc::Bytes SignWith(u64 privateKey, u64 mechanism, const fc::Bytes &message) {
    const u64 hash = HashOf(mechanism, message);
    u8 sig[512];
    u64 length = sizeof sig;
    PressButton();
    EXPECT_EQ(PKLib_PriKeySign(mechanism, 0, kSlot, privateKey, hash, sig, &length), 0u);
    PKlib_HashHandleClose(hash);
    return fc::Bytes(sig, sig + length);
  }
  static u32 ContainerOf(u64 handle, u32 *keySpec = nullptr) {
    u32 cnt = 0;
    EXPECT_EQ(ParseCntObjectHandle(kSlot, static_cast<u32>(handle), keySpec, &cnt, nullptr, nullptr), 0u);
    return cnt;
  }

  // A public data object, a private one and a secret key, with their templates and handles.
  struct DataObjects {
    AttrBuilder note, hidden, secret;
    u64 noteHandle = 0, hiddenHandle = 0, secretHandle = 0;
  };
  static void CreateDataObjects(DataObjects *o) {
    o->note.U32(kCkaClass, 0).Bool(kCkaToken, true).Bool(kCkaPrivate, false).Text(kCkaLabel, "note").Text(kCkaValue, "hello");
    o->hidden.U32(kCkaClass, 0).Bool(kCkaPrivate, true).Text(kCkaLabel, "hidden").Text(kCkaValue, "secret note");
    o->secret.U32(kCkaClass, 4).U32(kCkaKeyType, 0x1F).Bool(kCkaPrivate, true).Add(kCkaValue, fc::Bytes(16, 0x42));
    ASSERT_EQ(Create(0, o->note, &o->noteHandle), 0u);
    ASSERT_EQ(Create(0, o->hidden, &o->hiddenHandle), 0u);
    ASSERT_EQ(Create(4, o->secret, &o->secretHandle), 0u);
  }
};

TEST_F(P11ObjectStoreTest, DataObjectsAndSecretKeysAreStoredWholeListedByVisibilityUpdatedAndDeleted) {
  DataObjects objects;
  ASSERT_NO_FATAL_FAILURE(CreateDataObjects(&objects));
  auto &[note, hidden, secret, noteHandle, hiddenHandle, secretHandle] = objects;
  EXPECT_EQ(Read(noteHandle), note.bytes());
  EXPECT_EQ(Read(hiddenHandle), hidden.bytes());
  EXPECT_EQ(Read(secretHandle), secret.bytes());

  const std::set<u64> publicOnes = Listed(0, 1), privateOnes = Listed(0, 2);
  EXPECT_EQ(publicOnes, std::set<u64>{noteHandle});
  EXPECT_EQ(privateOnes, (std::set<u64>{hiddenHandle, secretHandle}));

  AttrBuilder changed;
  changed.U32(kCkaClass, 0).Bool(kCkaPrivate, false).Text(kCkaLabel, "note").Text(kCkaValue, "hello again");
  ASSERT_EQ(PKLib_UpdateObject(kSlot, noteHandle, changed.data(), changed.size()), 0u);
  EXPECT_EQ(Read(noteHandle), changed.bytes());

  for (u64 h : {noteHandle, hiddenHandle, secretHandle}) ASSERT_EQ(PKLib_DeleteObject(kSlot, h), 0u);
  EXPECT_EQ(Listed(0, 0), std::set<u64>{});
  // A malformed list and an unknown class create nothing.
  AttrBuilder broken;
  broken.U32(kCkaClass, 0).Header(kCkaValue, 100);
  u64 handle = 0;
  EXPECT_EQ(Create(0, broken, &handle), 6u);
  EXPECT_EQ(Create(7, note, &handle), 7u);
  EXPECT_EQ(handle, 0u);
}

// Private data objects and secret keys are listed and read only while the user is logged in: every way out
// (the front end's logout, the slot library's log-out verification, a cleared secure state, a refused PIN)
// hides them and makes their reads fail with the card's refusal, a wrong PIN does not bring them back, and a
// new login shows the same content. Public objects stay listed and readable throughout.
TEST_F(P11ObjectStoreTest, PrivateObjectsAreListedAndReadOnlyWhileTheUserIsLoggedIn) {
  DataObjects objects;
  ASSERT_NO_FATAL_FAILURE(CreateDataObjects(&objects));
  auto &[note, hidden, secret, noteHandle, hiddenHandle, secretHandle] = objects;
  const std::set<u64> privateOnes{hiddenHandle, secretHandle};
  const fc::Bytes wrong = {'9', '9', '9', '9', '9', '9'}, right = {'1', '2', '3', '4', '5', '6'};
  auto login = [](const fc::Bytes &pin) { return PKLib_VerifyPin(kSlot, pin.data(), 6, qe::pkcs11::kCkuUser); };
  auto isWrongPin = [](u32 rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; };
  struct Way {
    const char *name;
    std::function<bool()> logout;
  } ways[] = {
      {"front end's logout", [] { return PKLib_ClearPinCache() == 0; }},
      {"log-out verification", [] { return XSlotVerifyPin(kApp, 1, nullptr, 0) == 0; }},
      {"secure state cleared", [] { return XSlotClearSecureState(kApp) == 0; }},
      {"wrong PIN", [&] { return isWrongPin(login(wrong)); }},
  };
  for (const Way &way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_EQ(Listed(0, 2), privateOnes);
    EXPECT_EQ(Read(hiddenHandle), hidden.bytes());
    EXPECT_EQ(Read(secretHandle), secret.bytes());
    ASSERT_TRUE(way.logout());
    EXPECT_EQ(Listed(0, 2), std::set<u64>{});
    EXPECT_EQ(Listed(0, 0), std::set<u64>{noteHandle});
    EXPECT_EQ(Read(noteHandle), note.bytes());
    for (u64 h : privateOnes) {
      u32 rc = 0;
      EXPECT_EQ(Read(h, &rc), fc::Bytes{});
      EXPECT_EQ(rc, 0xE0616982u) << "the card's refusal (6982)";
    }
    EXPECT_TRUE(isWrongPin(login(wrong)));
    u32 rc = 0;
    Read(hiddenHandle, &rc);
    EXPECT_EQ(rc, 0xE0616982u) << "a wrong PIN opens nothing";
    EXPECT_EQ(Listed(0, 2), std::set<u64>{});
    ASSERT_EQ(login(right), 0u);
  }
  EXPECT_EQ(Listed(0, 2), privateOnes);
  EXPECT_EQ(Read(hiddenHandle), hidden.bytes()) << "nothing is lost";
  EXPECT_EQ(Read(secretHandle), secret.bytes());
}

// The template of an SM2 private key made by OpenSSL.
AttrBuilder Sm2PrivateTemplate(const crypto::Sm2KeyPair &pair) {
  const fc::Bytes d(pair.d.view().begin(), pair.d.view().end());
  AttrBuilder list;
  list.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Bool(kCkaToken, true).Bool(kCkaPrivate, true)
      .Bool(kCkaSign, true).Text(kCkaLabel, "imported").Text(kCkaId, "imported#1").Add(kCkaSm2X, pair.x)
      .Add(kCkaSm2Y, pair.y).Add(kCkaSm2D, d);
  return list;
}

TEST_F(P11ObjectStoreTest, PrivateKeyImportPlacesTheKeyInANewContainerAndStoresItsAttributes) {
  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const size_t before = Containers().size();
  u64 privateKey = 0, again = 0;
  ASSERT_EQ(Create(3, Sm2PrivateTemplate(pair), &privateKey), 0u);
  // Nothing on the token matched the key: a new container named by a UUID text took it as signature key.
  u32 keySpec = 0;
  const u32 cnt = ContainerOf(privateKey, &keySpec);
  EXPECT_EQ(keySpec, 2u);
  EXPECT_EQ(Containers().size(), before + 1);
  EXPECT_EQ(std::string(Info(cnt).name).size(), 36u);
  // The stored list is the template without the private value.
  const RecordMap stored = AsMap(Read(privateKey));
  EXPECT_EQ(stored.count(kCkaSm2D), 0u);
  EXPECT_EQ(ValueOf(stored, kCkaSm2X), pair.x);
  EXPECT_EQ(Create(3, Sm2PrivateTemplate(pair), &again), 6u) << "present or stored: refused";
  const fc::Bytes message(100, 0x31);
  EXPECT_TRUE(Sm2MessageVerifies(Sm2Record(pair, false), message, SignWith(privateKey, kCkmSm3, message)));
}

// An RSA key travels as DER under a triple-DES session key wrapped to a temporary RSA key of the token.
TEST_F(P11ObjectStoreTest, ImportedRsaPrivateKeySignsWhatOpenSslVerifies) {
  const crypto::RsaKey rsa = crypto::rsaGenerate(1024);
  AttrBuilder list;
  list.U32(kCkaClass, 3).U32(kCkaKeyType, 0).Bool(kCkaToken, true).Bool(kCkaPrivate, true).Bool(kCkaSign, true)
      .Text(kCkaLabel, "imported rsa").Text(kCkaId, "imported-rsa#1").Add(kCkaModulus, rsa.n)
      .Add(kCkaPublicExponent, rsa.e);
  const u32 privateParts[] = {kCkaPrivateExponent, kCkaPrime1, kCkaPrime2, kCkaExponent1, kCkaExponent2,
                              kCkaCoefficient};
  const fc::SecretBytes *values[] = {&rsa.d, &rsa.p, &rsa.q, &rsa.dp, &rsa.dq, &rsa.qinv};
  for (int i = 0; i < 6; ++i)
    list.Add(privateParts[i], fc::Bytes(values[i]->view().begin(), values[i]->view().end()));
  const size_t before = Containers().size();
  u64 privateKey = 0;
  ASSERT_EQ(Create(3, list, &privateKey), 0u);
  EXPECT_EQ(Containers().size(), before + 1);
  EXPECT_EQ(AsMap(Read(privateKey)).count(kCkaPrime1), 0u) << "the stored list keeps no private part";
  const fc::Bytes message(90, 0x52);
  EXPECT_TRUE(RsaMessageVerifies(RsaRecord(rsa), "SHA256", message, SignWith(privateKey, kCkmSha256, message)));
}

TEST_F(P11ObjectStoreTest, CertificateAndPublicKeyObjectsOfAKeyPairDownToTheContainersRemoval) {
  // The key pair of an OpenSSL key, written into a container of its own.
  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const size_t before = Containers().size();
  const u32 cnt = Container("Imported");
  const BlkAsymKeyTag record = Sm2Record(pair);
  ASSERT_EQ(XSlotCntWriteAsymKey(cnt, 2, 2, &record), 0u);
  u32 privateHandle = 0;
  ASSERT_EQ(MakeCntObjectHandle(1, 2, cnt, 3, &privateHandle), 0u);
  const u64 privateKey = privateHandle;
  u64 again = 0;
  EXPECT_EQ(Create(3, Sm2PrivateTemplate(pair), &again), 6u) << "a present private key is not replaced";

  // The certificate of that key finds its key pair.
  const fc::Bytes cert = fc::selfSignedCertificate(pair, "Imported Key");
  AttrBuilder certList;
  certList.U32(kCkaClass, 1).U32(kCkaCertType, 0).Text(kCkaLabel, "imported").Text(kCkaId, "imported#1")
      .Add(kCkaValue, cert);
  u64 certHandle = 0;
  ASSERT_EQ(Create(1, certList, &certHandle), 0u);
  EXPECT_EQ(ContainerOf(certHandle), cnt);
  const RecordMap certRead = AsMap(Read(certHandle));
  EXPECT_EQ(ValueOf(certRead, kCkaValue), cert);
  EXPECT_EQ(ValueOf(certRead, kCkaLabel).size(), 8u);
  EXPECT_EQ(Create(1, certList, &again), 6u);

  // The public key object stores attributes of the key in the container; its read carries the key value.
  AttrBuilder publicList;
  publicList.U32(kCkaClass, 2).U32(kCkaKeyType, kCkkSm2).Bool(kCkaVerify, true).Text(kCkaLabel, "imported pub")
      .Add(kCkaSm2X, pair.x).Add(kCkaSm2Y, pair.y);
  u64 publicKey = 0;
  ASSERT_EQ(Create(2, publicList, &publicKey), 0u);
  EXPECT_EQ(ContainerOf(publicKey), cnt);
  const RecordMap publicRead = AsMap(Read(publicKey));
  EXPECT_EQ(ValueOf(publicRead, kCkaLabel).size(), 12u);
  EXPECT_EQ(ValueOf(publicRead, kCkaSm2Y), pair.y);
  EXPECT_EQ(Create(2, publicList, &again), 6u);
  // Updating the public key object replaces its stored attributes.
  AttrBuilder relabelled;
  relabelled.U32(kCkaClass, 2).U32(kCkaKeyType, kCkkSm2).Text(kCkaLabel, "renamed");
  ASSERT_EQ(PKLib_UpdateObject(kSlot, publicKey, relabelled.data(), relabelled.size()), 0u);
  EXPECT_EQ(ValueOf(AsMap(Read(publicKey)), kCkaLabel), fc::Bytes({'r', 'e', 'n', 'a', 'm', 'e', 'd'}));

  // The private key signs; OpenSSL verifies with the original.
  const fc::Bytes message(100, 0x31);
  EXPECT_TRUE(Sm2MessageVerifies(Sm2Record(pair, false), message, SignWith(privateKey, kCkmSm3, message)));

  // Listing: the items by visibility.
  const std::set<u64> publicOnes = Listed(kAnyClass, 1), privateOnes = Listed(kAnyClass, 2);
  EXPECT_TRUE(publicOnes.count(publicKey) && publicOnes.count(certHandle) && !publicOnes.count(privateKey));
  EXPECT_TRUE(privateOnes.count(privateKey) && !privateOnes.count(publicKey));

  // Deleting item by item: the container goes with the last one, the ready token's container stays.
  ASSERT_EQ(PKLib_DeleteObject(kSlot, certHandle), 0u);
  ASSERT_EQ(PKLib_DeleteObject(kSlot, publicKey), 0u);
  EXPECT_EQ(Containers().size(), before + 1);
  ASSERT_EQ(PKLib_DeleteObject(kSlot, privateKey), 0u);
  EXPECT_EQ(Containers().size(), before);
  EXPECT_EQ(std::string(Info(Container("Container1")).name), "Container1");
}

TEST_F(P11ObjectStoreTest, ItemsWithoutStoredAttributesReadAsTheDefaultLists) {
  const u32 ready = Container("Container1");
  const BlkAsymKeyTag key = PubKey(ready, 2);
  u32 handle = 0;
  ASSERT_EQ(MakeCntObjectHandle(1, 2, ready, 2, &handle), 0u);
  u64 length = 0;
  ASSERT_EQ(PKLib_ReadObject(kSlot, handle, nullptr, &length), 0x150u);
  fc::Bytes list(length);
  ASSERT_EQ(PKLib_ReadObject(kSlot, handle, list.data(), &length), 0u);
  EXPECT_EQ(length, list.size()) << "the length query gives the filled length";
  const RecordMap m = AsMap(list);
  EXPECT_EQ(ValueOf(m, kCkaLabel), fc::Bytes({'C', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r', '1'}));
  EXPECT_EQ(ValueOf(m, kCkaSm2X), X(key));
  u8 id[20];
  u32 idLength = sizeof id;
  ASSERT_EQ(PlatformPkcsGetDefaultCkaIdByPubKey(&key, nullptr, 2, id, &idLength), 0u);
  EXPECT_EQ(ValueOf(m, kCkaId), fc::Bytes(id, id + 20));
  // The certificate's default list carries the certificate; the private key's carries no private value.
  ASSERT_EQ(MakeCntObjectHandle(1, 2, ready, 1, &handle), 0u);
  EXPECT_EQ(AsMap(Read(handle)).count(kCkaValue), 1u);
  ASSERT_EQ(MakeCntObjectHandle(1, 2, ready, 3, &handle), 0u);
  const RecordMap pri = AsMap(Read(handle));
  EXPECT_EQ(pri.count(kCkaSm2D), 0u);
  EXPECT_EQ(ValueOf(pri, kCkaSign), fc::Bytes{1});
  // A short room gives the length.
  length = 10;
  u8 small[10];
  EXPECT_EQ(PKLib_ReadObject(kSlot, handle, small, &length), 0x150u);
  EXPECT_GT(length, 10u);
  // An item that is not on the token cannot be read.
  ASSERT_EQ(MakeCntObjectHandle(1, 1, ready, 2, &handle), 0u);
  u32 rc = 0;
  Read(handle, &rc);
  EXPECT_EQ(rc, 0x60u);
}

TEST_F(P11ObjectStoreTest, FileObjectsNeedANameFromHook17) {
  AttrBuilder file;
  file.U32(kCkaClass, 0x80000001).Text(kCkaLabel, "file").Text(kCkaValue, "content");
  u64 handle = 0;
  EXPECT_EQ(Create(0x80000001, file, &handle), 6u);
  EXPECT_EQ(handle, 0u);
}

TEST_F(P11ObjectStoreTest, PublicKeyObjectNeedsTheKeyInTheContainer) {
  const crypto::Sm2KeyPair stranger = crypto::sm2Generate();
  AttrBuilder publicList;
  publicList.U32(kCkaClass, 2).U32(kCkaKeyType, kCkkSm2).Bool(kCkaVerify, true).Text(kCkaLabel, "nobody")
      .Add(kCkaSm2X, stranger.x).Add(kCkaSm2Y, stranger.y);
  u64 handle = 0;
  EXPECT_EQ(Create(2, publicList, &handle), 0x60u);
  EXPECT_EQ(handle, 0u);
}

TEST_F(P11ObjectStoreTest, GeneratedKeyPairsSignAndOpenSslVerifies) {
  AttrBuilder sm2Public, sm2Private;
  // Label and CKA_ID agree, as the shipped hook 12 requires of a key pair's two templates.
  sm2Public.U32(kCkaClass, 2).U32(kCkaKeyType, kCkkSm2).Bool(kCkaVerify, true).Text(kCkaLabel, "gen").Text(kCkaId, "gen#1");
  sm2Private.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Bool(kCkaSign, true).Text(kCkaLabel, "gen").Text(kCkaId, "gen#1");
  BlkPklibTemplateTag pub{2, const_cast<u8 *>(sm2Public.data()), sm2Public.size()};
  BlkPklibTemplateTag pri{3, const_cast<u8 *>(sm2Private.data()), sm2Private.size()};
  u64 publicKey = 0, privateKey = 0;
  PressButton();
  ASSERT_EQ(PKLib_GenerateKeyPair(kCkkSm2, kSlot, &pub, &pri, &publicKey, &privateKey), 0u);
  const u32 cnt = ContainerOf(privateKey);
  EXPECT_EQ(ContainerOf(publicKey), cnt);
  const BlkAsymKeyTag sm2 = PubKey(cnt, 2);
  // The private object carries the public value; the public object's read appends it to the stored list.
  EXPECT_EQ(ValueOf(AsMap(Read(privateKey)), kCkaSm2X), X(sm2));
  EXPECT_EQ(ValueOf(AsMap(Read(publicKey)), kCkaSm2Y), Y(sm2));
  const fc::Bytes message(77, 0x20);
  const u64 hash = HashOf(kCkmSm3, message);
  u8 sig[128];
  u64 length = sizeof sig;
  ASSERT_EQ(PKLib_PriKeySign(kCkmSm3, 0, kSlot, privateKey, hash, sig, &length), 0u);
  EXPECT_TRUE(Sm2MessageVerifies(sm2, message, fc::Bytes(sig, sig + length)));
  EXPECT_EQ(PKLib_PubKeyVerify(0, kSlot, publicKey, hash, sig, length), 0u);
  PKlib_HashHandleClose(hash);

  // RSA: the size comes from CKA_MODULUS_BITS, whose absence stops before any key is made.
  AttrBuilder rsaPublic, rsaPrivate, noBits;
  rsaPublic.U32(kCkaClass, 2).U32(kCkaKeyType, 0).Bool(kCkaVerify, true).U32(kCkaModulusBits, 1024)
      .Text(kCkaLabel, "rsa").Text(kCkaId, "rsa#1");
  rsaPrivate.U32(kCkaClass, 3).U32(kCkaKeyType, 0).Bool(kCkaSign, true).Text(kCkaLabel, "rsa").Text(kCkaId, "rsa#1");
  noBits.U32(kCkaClass, 2).U32(kCkaKeyType, 0).Bool(kCkaVerify, true).Text(kCkaLabel, "rsa").Text(kCkaId, "rsa#1");
  BlkPklibTemplateTag rpub{2, const_cast<u8 *>(rsaPublic.data()), rsaPublic.size()};
  BlkPklibTemplateTag rpri{3, const_cast<u8 *>(rsaPrivate.data()), rsaPrivate.size()};
  BlkPklibTemplateTag bare{2, const_cast<u8 *>(noBits.data()), noBits.size()};
  EXPECT_EQ(PKLib_GenerateKeyPair(0, kSlot, &bare, &rpri, &publicKey, &privateKey), 0xD0u);
  for (u32 c : Containers()) EXPECT_EQ(Info(c).sign.flags & 0x3, std::string(Info(c).name) == "Container1" || c == cnt ? 0x3u : 0u);
  EXPECT_EQ(PKLib_GenerateKeyPair(3, kSlot, &rpub, &rpri, &publicKey, &privateKey), 7u);
  PressButton();
  ASSERT_EQ(PKLib_GenerateKeyPair(0, kSlot, &rpub, &rpri, &publicKey, &privateKey), 0u);
  u32 keySpec = 0;
  const BlkAsymKeyTag rsa = PubKey(ContainerOf(privateKey, &keySpec), 2);
  EXPECT_EQ(rsa.length, 128u);
  EXPECT_TRUE(RsaMessageVerifies(rsa, "SHA256", message, SignWith(privateKey, kCkmSha256, message)));
}

}  // namespace
}  // namespace talv::p11_testing
