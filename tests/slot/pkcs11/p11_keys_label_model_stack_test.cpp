// Key pairs through the shipped hook table (the label keyset model) against the emulated Fat token: a
// generated key pair lands in the container named by its label, signs through the shipped signing hook, and
// a key pair unwrapped from a blob made with OpenSSL decrypts what OpenSSL encrypted to it.
#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/slot/lib/openssl_verify.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"

namespace talv::p11_testing {
namespace {

using talv::pkcs11_testing::AttrBuilder;
using talv::pkcs11_testing::Records;
using talv::slot_testing::Sm2MessageVerifies;

constexpr u32 kCkaClass = 0x0, kCkaLabel = 0x3, kCkaKeyType = 0x100, kCkaId = 0x102, kCkaDecrypt = 0x105,
              kCkaSign = 0x108, kCkaVerify = 0x10A, kCkaSm2CurveName = 0x10001, kCkaSm2X = 0x10002,
              kCkaSm2Y = 0x10003;
constexpr u32 kCkkSm2 = 0x10001;
constexpr u64 kCkmSm3 = 0x10005;

class P11LabelModelTest : public P11KeysFatTest {
 protected:
  static fc::Bytes Read(u64 handle) {
    u64 length = 0;
    PKLib_ReadObject(kSlot, handle, nullptr, &length);
    fc::Bytes out(length);
    EXPECT_EQ(PKLib_ReadObject(kSlot, handle, out.data(), &length), 0u);
    return out;
  }
  static fc::Bytes ValueOf(const fc::Bytes &list, u32 type) {
    for (auto &[t, v] : Records(list.data(), list.size()))
      if (t == type) return v;
    return {'n', 'o', 'n', 'e'};
  }
  static u32 ContainerOf(u64 handle, u32 *keySpec) {
    u32 cnt = 0;
    EXPECT_EQ(ParseCntObjectHandle(kSlot, static_cast<u32>(handle), keySpec, &cnt, nullptr, nullptr), 0u);
    return cnt;
  }
  // A new container with an exchange key pair (of OpenSSL's) in it, for an import to replace.
  static void ContainerWithExchangePair(const char *name, u32 *cnt) {
    *cnt = Container(name);
    const BlkAsymKeyTag placeholder = Sm2Record(crypto::sm2Generate());
    ASSERT_EQ(XSlotCntWriteAsymKey(*cnt, 1, 2, &placeholder), 0u);
  }
};

TEST_F(P11LabelModelTest, GeneratedKeyPairGoesToTheLabelsContainerAndSignsThroughTheShippedHook) {
  AttrBuilder pubList, priList;
  pubList.U32(kCkaClass, 2).U32(kCkaKeyType, kCkkSm2).Bool(kCkaVerify, true).Text(kCkaLabel, "abc").Text(kCkaId, "abc#1");
  priList.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Bool(kCkaSign, true).Text(kCkaLabel, "abc").Text(kCkaId, "abc#1");
  BlkPklibTemplateTag pub{2, const_cast<u8 *>(pubList.data()), pubList.size()};
  BlkPklibTemplateTag pri{3, const_cast<u8 *>(priList.data()), priList.size()};
  u64 publicKey = 0, privateKey = 0;
  PressButton();
  ASSERT_EQ(PKLib_GenerateKeyPair(kCkkSm2, kSlot, &pub, &pri, &publicKey, &privateKey), 0u);
  u32 keySpec = 0;
  const u32 cnt = ContainerOf(privateKey, &keySpec);
  EXPECT_EQ(std::string(Info(cnt).name), "abc");
  EXPECT_EQ(keySpec, 2u);  // "#1": the signature key pair
  EXPECT_EQ(ValueOf(Read(publicKey), kCkaId), fc::Bytes({'a', 'b', 'c', '#', '1'}));

  const fc::Bytes message(500, 0x61);
  u64 hash = 0;
  ASSERT_EQ(PKLib_HashInit(kSlot, kCkmSm3, &hash), 0u);
  ASSERT_EQ(PKLib_HashUpdate(hash, message.data(), message.size()), 0u);
  ASSERT_EQ(PKLib_HashFinal(hash, nullptr, nullptr), 0u);
  u8 sig[64];
  u64 length = sizeof sig;
  ASSERT_EQ(PKLib_PriKeySign(kCkmSm3, 0, kSlot, privateKey, hash, sig, &length), 0u);
  EXPECT_TRUE(Sm2MessageVerifies(PubKey(cnt, 2), message, fc::Bytes(sig, sig + length)));
  EXPECT_EQ(PKLib_PubKeyVerify(0, kSlot, publicKey, hash, sig, length), 0u);
  EXPECT_EQ(PKlib_HashHandleClose(hash), 0u);

  // Label and CKA_ID of the two templates must agree.
  AttrBuilder other;
  other.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Bool(kCkaSign, true).Text(kCkaLabel, "abc").Text(kCkaId, "abc#2");
  BlkPklibTemplateTag mismatched{3, const_cast<u8 *>(other.data()), other.size()};
  EXPECT_EQ(PKLib_GenerateKeyPair(kCkkSm2, kSlot, &pub, &mismatched, &publicKey, &privateKey), 0xD1u);
}

// The blob the shipped import hook takes for a Fat token (a key envelope); the Fat card imports an SM2 key
// pair of an envelope without a session key from its private value.
fc::Bytes PlainSm2Envelope(const crypto::Sm2KeyPair &pair) {
  fc::Bytes blob(2 + pair.d.view().size());
  blob[0] = 0x04;
  blob[1] = 0x20;
  std::copy(pair.d.view().begin(), pair.d.view().end(), blob.begin() + 2);
  return blob;
}

TEST_F(P11LabelModelTest, UnwrappedKeyPairGetsItsObjectsAndDecryptsWhatOpenSslEncrypted) {
  // The target container, found by the label's prefix, has an exchange key pair that the import replaces.
  u32 cnt = 0;
  ASSERT_NO_FATAL_FAILURE(ContainerWithExchangePair("unwrapped", &cnt));

  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const fc::Bytes blob = PlainSm2Envelope(pair);
  AttrBuilder list;
  list.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Bool(kCkaDecrypt, true).Text(kCkaLabel, "unwrapped#2")
      .Text(kCkaId, "unwrapped#2").Text(kCkaSm2CurveName, "ChinaSM2Curve");
  u64 key = 0;
  EXPECT_EQ(PKLib_UnwrapKey(kSlot, 3, 0, list.data(), list.size(), blob.data(), blob.size(), &key), 0x63u);
  ASSERT_EQ(PKLib_UnwrapKey(kSlot, kCkkSm2, 0, list.data(), list.size(), blob.data(), blob.size(), &key), 0u);
  u32 keySpec = 0;
  EXPECT_EQ(ContainerOf(key, &keySpec), cnt);
  EXPECT_EQ(keySpec, 1u);
  EXPECT_EQ(X(PubKey(cnt, 1)), pair.x);

  // The private object: the caller's list as it stands, then the public value.
  const fc::Bytes stored = Read(key);
  EXPECT_EQ(fc::Bytes(stored.begin(), stored.begin() + list.size()), list.bytes());
  EXPECT_EQ(ValueOf(stored, kCkaSm2X), pair.x);
  EXPECT_EQ(ValueOf(stored, kCkaSm2Y), pair.y);
  // The public object: the fixed list with the template's label, identifier and curve name.
  u32 publicHandle = 0;
  ASSERT_EQ(MakeCntObjectHandle(1, 1, cnt, 2, &publicHandle), 0u);
  const fc::Bytes publicList = Read(publicHandle);
  EXPECT_EQ(ValueOf(publicList, kCkaId), fc::Bytes({'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e', 'd', '#', '2'}));
  EXPECT_EQ(ValueOf(publicList, kCkaSm2CurveName).size(), 13u);
  EXPECT_EQ(ValueOf(publicList, kCkaSm2Y), pair.y);

  // OpenSSL encrypts to the key; the token decrypts with the unwrapped private key.
  const fc::Bytes message{'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e', 'd', ' ', 'k', 'e', 'y'};
  const auto cipher = crypto::sm2Encrypt(pair.x, pair.y, message);
  ASSERT_TRUE(cipher.has_value());
  u64 length = 0;
  ASSERT_EQ(PKLib_PriKeyDec(kSlot, key, nullptr, &length, cipher->data(), cipher->size(), 1), 0u);
  fc::Bytes plain(length);
  ASSERT_EQ(PKLib_PriKeyDec(kSlot, key, plain.data(), &length, cipher->data(), cipher->size(), 1), 0u);
  plain.resize(length);
  EXPECT_EQ(plain, message);
  // Decryption writes only within the caller's room.
  fc::Bytes guard(message.size() + 4, 0xEE);
  length = message.size() - 1;
  EXPECT_EQ(PKLib_PriKeyDec(kSlot, key, guard.data(), &length, cipher->data(), cipher->size(), 1), 0x150u);
  EXPECT_EQ(length, message.size());
  EXPECT_EQ(guard, fc::Bytes(message.size() + 4, 0xEE));
}

TEST_F(P11LabelModelTest, UnwrapTemplateOfMoreThan2000BytesIsStoredWhole) {
  u32 cnt = 0;
  ASSERT_NO_FATAL_FAILURE(ContainerWithExchangePair("long", &cnt));
  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const fc::Bytes blob = PlainSm2Envelope(pair);
  AttrBuilder list;
  list.U32(kCkaClass, 3).U32(kCkaKeyType, kCkkSm2).Text(kCkaLabel, "long").Text(kCkaId, "long#2")
      .Text(kCkaSm2CurveName, "ChinaSM2Curve").Add(0x10, fc::Bytes(2500, 0x41));
  u64 key = 0;
  ASSERT_EQ(PKLib_UnwrapKey(kSlot, kCkkSm2, 0, list.data(), list.size(), blob.data(), blob.size(), &key), 0u);
  const fc::Bytes stored = Read(key);
  ASSERT_EQ(stored.size(), list.size() + 80);
  EXPECT_EQ(fc::Bytes(stored.begin(), stored.begin() + list.size()), list.bytes());
  EXPECT_EQ(ValueOf(stored, kCkaSm2Y), pair.y);
}

}  // namespace
}  // namespace talv::p11_testing
