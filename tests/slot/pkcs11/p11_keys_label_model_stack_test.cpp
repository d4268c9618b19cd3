// Key pairs through the shipped hook table (the label keyset model) against the emulated Fat token: a
// generated key pair lands in the container named by its label, signs through the shipped signing hook, and
// a key pair unwrapped from a blob made with OpenSSL (an SM2 key envelope, or an RSA key in the certification
// authority's envelope) decrypts what OpenSSL encrypted to it.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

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

// DER: one element of the tag with its length in the short or long form.
fc::Bytes Der(u8 tag, const fc::Bytes &content) {
  fc::Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

fc::Bytes DerOid(const char *dotted) {
  ASN1_OBJECT *oid = OBJ_txt2obj(dotted, 1);
  unsigned char *der = nullptr;
  const int n = i2d_ASN1_OBJECT(oid, &der);
  fc::Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  ASN1_OBJECT_free(oid);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's PKCS#1 v1.5 encryption to an RSA key.
fc::Bytes OpenSslRsaEncrypt(EVP_PKEY *key, const fc::Bytes &plain) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  fc::Bytes out;
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
    out.resize(len);
    if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) == 1) out.resize(len);
    else out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The certification authority's RSA key envelope: SEQUENCE { 1, rsaEncryption, three-key 3DES, the 3DES key
// in PKCS#1 v1.5 type 2 under the recipient's modulus, the PKCS#1 RSAPrivateKey of the wrapped key padded with
// PKCS#5 and enciphered in ECB mode under the 3DES key }.
fc::Bytes RsaKspaEnvelope(const crypto::RsaKey &recipient, EVP_PKEY *wrapped) {
  const fc::Bytes desKey = crypto::randomBytes(24);
  fc::Bytes block{0x00, 0x02};
  for (u8 b : crypto::randomBytes(recipient.n.size() - desKey.size() - 3)) block.push_back(b == 0 ? 0x3C : b);
  block.push_back(0x00);
  block.insert(block.end(), desKey.begin(), desKey.end());
  const fc::Bytes encKey = *crypto::rsaPublicRaw(recipient.n, recipient.e, block);
  unsigned char *der = nullptr;
  const int n = i2d_PrivateKey(wrapped, &der);
  fc::Bytes privateKey(der, der + std::max(n, 0));
  OPENSSL_clear_free(der, static_cast<size_t>(std::max(n, 0)));
  const size_t pad = 8 - privateKey.size() % 8;
  privateKey.insert(privateKey.end(), pad, static_cast<u8>(pad));
  const fc::Bytes encData = *crypto::encrypt(crypto::Cipher::Des3, false, desKey, {}, privateKey);
  fc::Bytes content = Der(0x02, {0x01});
  for (const fc::Bytes &part : {DerOid("1.2.840.113549.1.1.1"), DerOid("1.3.6.1.4.1.4929.1.7"), Der(0x04, encKey),
                                Der(0x04, encData)})
    content.insert(content.end(), part.begin(), part.end());
  return Der(0x30, content);
}

TEST_F(P11LabelModelTest, RsaKeyInTheAuthoritysEnvelopeIsUnwrappedUnderTheExchangeKeyAndDecrypts) {
  // The container's exchange key (of OpenSSL's, written to the token) opens the envelope; the new pair takes
  // its place.
  const u32 cnt = Container("kspa");
  const crypto::RsaKey recipient = crypto::rsaGenerate(1024);
  const BlkAsymKeyTag recipientRecord = RsaRecord(recipient);
  ASSERT_EQ(XSlotCntWriteAsymKey(cnt, 1, 2, &recipientRecord), 0u);
  const Pkey wrapped(EVP_RSA_gen(1024));
  ASSERT_TRUE(wrapped);
  const fc::Bytes blob = RsaKspaEnvelope(recipient, wrapped.get());

  AttrBuilder list;
  list.U32(kCkaClass, 3).U32(kCkaKeyType, 0).Bool(kCkaDecrypt, true).Text(kCkaLabel, "kspa").Text(kCkaId, "kspa#2");
  u64 key = 0;
  ASSERT_EQ(PKLib_UnwrapKey(kSlot, 0, 0, list.data(), list.size(), blob.data(), blob.size(), &key), 0u);
  u32 keySpec = 0;
  EXPECT_EQ(ContainerOf(key, &keySpec), cnt);
  EXPECT_EQ(keySpec, 1u);

  const fc::Bytes message{'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e', 'd'};
  const fc::Bytes cipher = OpenSslRsaEncrypt(wrapped.get(), message);
  ASSERT_EQ(cipher.size(), 128u);
  fc::Bytes plain(128);
  u64 length = plain.size();
  ASSERT_EQ(PKLib_PriKeyDec(kSlot, key, plain.data(), &length, cipher.data(), cipher.size(), 1), 0u);
  plain.resize(length);
  EXPECT_EQ(plain, message);
}

}  // namespace
}  // namespace talv::p11_testing
