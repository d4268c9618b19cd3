// Default attribute lists without a token: their byte lengths, the usage flags, the size rule, the SM2 curve
// name, the certificate's serial, subject and issuer, file objects and the unwrapped key's public list.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <algorithm>
#include <map>

#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_templates.h"
#include "slot/pkcs11/pkcs_types.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "tests/common/asn1/signed_certificate.h"
#include "tests/pkcs11/attribute_list_builder.h"

namespace talv::pkcs11_testing {
namespace {

using Map = std::multimap<uint32_t, Bytes>;

// A multimap keeps a type that is listed twice, so count() exposes duplicates. The order across
// types is lost, which is why order is checked on Records instead.
Map ToMap(const Bytes &list) {
  Map m;
  for (auto &[type, value] : Records(list.data(), list.size())) m.emplace(type, value);
  return m;
}
// True only for a type listed exactly once with the value 1; a false result covers a flag stored
// as 0 and one left out alike.
bool Flag(const Map &m, uint32_t type) { return m.count(type) == 1 && m.find(type)->second == Bytes{1}; }

// Hook 1 of the tests: a 20-byte identifier whatever the label.
u32 TwentyByteId(const BlkAsymKeyTag *, const char *, u32, u8 *out, u32 *len) {
  std::memset(out, 'I', 20);
  *len = 20;
  return 0;
}

class DefaultTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests change single entries of this copy after it is registered, and the builders see
    // the change because the address is registered, not the contents.
    hooks_ = gc_blkCustFunPkcs;
    qe::pkcs11::SetPkcsHooksForTesting(&hooks_);
    rsa_.type = ASYM_ALG_RSA;
    // The length is in bytes: 256 for a 2048-bit modulus. The exponent is 1, 0, 1, which is 65537;
    // its middle byte is zero from the member's initialisation.
    rsa_.length = 256;
    rsa_.body.rsa.eLen = 3;
    rsa_.body.rsa.e[0] = 1;
    rsa_.body.rsa.e[2] = 1;
    std::memset(rsa_.body.rsa.n, 0xA5, 256);
    sm2_.type = ASYM_ALG_SM2;
    sm2_.length = 32;
    std::memset(sm2_.body.sm2.x, 0x11, 32);
    std::memset(sm2_.body.sm2.y, 0x22, 32);
    // The private value has a filler of its own, so a search for it cannot match the bytes of X or
    // Y.
    std::memset(sm2_.body.sm2.d, 0x33, 32);
  }
  // The registered address points into this fixture object, so it has to be withdrawn before the
  // object is destroyed.
  void TearDown() override { qe::pkcs11::SetPkcsHooksForTesting(nullptr); }

  using Builder = u32 (*)(u32, u8, const char *, const BlkAsymKeyTag *, u32, u8 *, u32 *);
  // Runs the builder twice: with no output to learn the length, then with exactly that much room.
  // The 2 selects the signature pair, and the ten-character label counts towards the lengths the
  // tests expect.
  Bytes Build(Builder build, u32 usage, const BlkAsymKeyTag &key, u32 keyType = 0) {
    u32 length = 0;
    EXPECT_EQ(build(usage, 2, "0123456789", &key, keyType, nullptr, &length), 0u);
    Bytes out(length);
    u32 room = length;
    EXPECT_EQ(build(usage, 2, "0123456789", &key, keyType, out.data(), &room), 0u);
    EXPECT_EQ(room, length) << "the size query gives the filled length";
    return out;
  }

  BlkCustFunPkcsTag hooks_{};
  BlkAsymKeyTag rsa_{}, sm2_{};
};

TEST_F(DefaultTemplates, RsaPublicListOfA2048BitKeyIs390Bytes) {
  // A fixed identifier length makes the total computable: 11 records with 8 bytes of type and
  // length each are 88, and the values are 4+4+1+1+1+20+10+256+3+1+1 = 302, together 390.
  hooks_.GetDefaultCkaId = TwentyByteId;
  const Bytes list = Build(GetDefaultRsaPubKeyAttrTemplate, 1, rsa_);
  EXPECT_EQ(list.size(), 390u);
  const auto records = Records(list.data(), list.size());
  const std::vector<uint32_t> order = {CKA_CLASS, CKA_KEY_TYPE,   CKA_TOKEN,           CKA_PRIVATE,
                                       CKA_VERIFY, CKA_ID,        CKA_LABEL,           CKA_MODULUS,
                                       CKA_PUBLIC_EXPONENT, CKA_ENCRYPT, CKA_WRAP};
  // Stops the test on a different count, since the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(records.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(records[i].first, order[i]) << i;
  EXPECT_EQ(records[0].second, (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(records[7].second, Bytes(256, 0xA5));
  EXPECT_EQ(records[8].second, (Bytes{1, 0, 1}));
}

TEST_F(DefaultTemplates, UsageCodesSetTheCapabilityFlags) {
  struct Case {
    u32 usage;
    bool sign, encrypt;
  };
  // Code 1 allows both uses, 2 encryption only and 3 signing only. The sign column shows as verify
  // on the public key and sign on the private one; the encrypt column as encrypt and wrap, or
  // decrypt and unwrap.
  const Case cases[] = {{1, true, true}, {2, false, true}, {3, true, false}};
  for (const Case &c : cases) {
    const Map pub = ToMap(Build(GetDefaultRsaPubKeyAttrTemplate, c.usage, rsa_));
    EXPECT_EQ(Flag(pub, CKA_VERIFY), c.sign) << c.usage;
    EXPECT_EQ(Flag(pub, CKA_ENCRYPT), c.encrypt) << c.usage;
    EXPECT_EQ(Flag(pub, CKA_WRAP), c.encrypt) << c.usage;
    const Map pri = ToMap(Build(GetDefaultRsaPriKeyAttrTemplate, c.usage, rsa_));
    EXPECT_EQ(Flag(pri, CKA_SIGN), c.sign) << c.usage;
    EXPECT_EQ(Flag(pri, CKA_DECRYPT), c.encrypt) << c.usage;
    EXPECT_EQ(Flag(pri, CKA_UNWRAP), c.encrypt) << c.usage;
    EXPECT_TRUE(Flag(pri, CKA_SENSITIVE));
    EXPECT_TRUE(Flag(pri, CKA_PRIVATE));
    EXPECT_EQ(pri.count(CKA_PRIVATE_EXPONENT), 0u);
  }
}

TEST_F(DefaultTemplates, Sm2ListsCarryTheCurveNameAndNeverThePrivateValue) {
  const u32 sm2 = static_cast<u32>(g_ulCkkSm2);
  const Map pub = ToMap(Build(GetDefaultSm2PubKeyAttrTemplate, 1, sm2_, sm2));
  ASSERT_EQ(pub.count(0x10001), 1u);
  EXPECT_EQ(pub.find(0x10001)->second, Bytes({'C', 'h', 'i', 'n', 'a', 'S', 'M', '2', 'C', 'u', 'r', 'v', 'e'}));
  EXPECT_EQ(pub.find(0x10002)->second, Bytes(32, 0x11));
  EXPECT_EQ(pub.find(0x10003)->second, Bytes(32, 0x22));
  // The key type passed in, 0x00010001, stored with the low byte first.
  EXPECT_EQ(pub.find(CKA_KEY_TYPE)->second, (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(pub.find(CKA_ID)->second, Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '#', '1'}))
      << "the shipped hook 1: label and the signature pair's suffix";
  const Bytes pri = Build(GetDefaultSm2PriKeyAttrTemplate, 1, sm2_, sm2);
  EXPECT_EQ(Records(pri.data(), pri.size()).size(), 12u);
  EXPECT_EQ(ToMap(pri).count(0x10004), 0u);
  // Searches the raw bytes as well, because the missing 0x10004 record alone would not show the
  // private value copied into some other record.
  EXPECT_EQ(std::search(pri.begin(), pri.end(), sm2_.body.sm2.d, sm2_.body.sm2.d + 32), pri.end());
}

TEST_F(DefaultTemplates, ShortRoomLeavesTheLengthAndHook1IsRequired) {
  u8 out[10];
  u32 room = sizeof out;
  EXPECT_EQ(GetDefaultRsaPubKeyAttrTemplate(1, 2, "k", &rsa_, 0, out, &room), 0x150u);
  // The needed length is not reported along with 0x150; a caller has to ask for it with a null
  // output.
  EXPECT_EQ(room, 10u);
  BlkAsymKeyTag broken = rsa_;
  // Refused even in a size query, where no modulus byte would be copied yet.
  broken.length = 600;
  EXPECT_EQ(GetDefaultRsaPubKeyAttrTemplate(1, 2, "k", &broken, 0, nullptr, &room), 6u) << "past the modulus field";
  // A size query needs the hook as well, because the identifier's length comes from it.
  hooks_.GetDefaultCkaId = nullptr;
  EXPECT_EQ(GetDefaultRsaPubKeyAttrTemplate(1, 2, "k", &rsa_, 0, nullptr, &room), 0xE0600003u);
}

Bytes SignedCertificate(long serial) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  X509 *x = X509_new();
  // X.509 encodes version 3 as the number 2.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("subject"), -1, -1, 0);
  // The issuer differs from the subject although the certificate is signed with its own key, so a
  // list that swapped the two names would be noticed.
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("issuer"), -1, -1, 0);
  X509_set_pubkey(x, key);
  return talv::testing::SignedCertificateDer(x, key);
}

// Takes the expected name from OpenSSL's own parse, independent of the builder under test. With a
// null output pointer i2d_X509_NAME allocates the buffer, hence the OPENSSL_free after the copy.
Bytes NameDer(const Bytes &cert, bool subject) {
  // d2i_X509 advances the pointer it is given, so it works on a local one.
  const unsigned char *p = cert.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  unsigned char *out = nullptr;
  const int n = i2d_X509_NAME(subject ? X509_get_subject_name(x) : X509_get_issuer_name(x), &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

TEST_F(DefaultTemplates, CertificateListCarriesSerialSubjectIssuerAndValue) {
  const Bytes cert = SignedCertificate(0x1234);
  u32 length = 0;
  ASSERT_EQ(GetDefaultCertAttrTemplate(2, "k", cert.data(), static_cast<u32>(cert.size()), 0, nullptr, &length), 0u);
  u8 small[10];
  u32 room = sizeof small;
  EXPECT_EQ(GetDefaultCertAttrTemplate(2, "k", cert.data(), static_cast<u32>(cert.size()), 0, small, &room), 0x150u);
  EXPECT_EQ(room, 10u);
  Bytes list(length);
  ASSERT_EQ(GetDefaultCertAttrTemplate(2, "k", cert.data(), static_cast<u32>(cert.size()), 0, list.data(), &length),
            0u);
  const auto records = Records(list.data(), list.size());
  ASSERT_EQ(records.size(), 10u);
  const Map m = ToMap(list);
  EXPECT_EQ(m.find(CKA_CLASS)->second, (Bytes{1, 0, 0, 0}));
  // The bare integer, high byte first, without the DER tag and length.
  EXPECT_EQ(m.find(CKA_SERIAL_NUMBER)->second, (Bytes{0x12, 0x34}));
  EXPECT_EQ(m.find(CKA_SUBJECT)->second, NameDer(cert, true));
  EXPECT_EQ(m.find(CKA_ISSUER)->second, NameDer(cert, false));
  EXPECT_EQ(m.find(CKA_VALUE)->second, cert);
  EXPECT_EQ(m.find(CKA_ID)->second, (Bytes{'k', '#', '1'}));
  // The size query already fails, because the lengths of serial, subject and issuer are known only
  // after parsing.
  const Bytes junk(40, 0x30);
  EXPECT_NE(GetDefaultCertAttrTemplate(2, "k", junk.data(), 40, 0, nullptr, &length), 0u) << "not a certificate";
}

TEST_F(DefaultTemplates, FileObjectAndUnwrappedPublicKeyLists) {
  const u8 content[] = {1, 2, 3};
  u32 length = 0;
  ASSERT_EQ(GetDefaultFileObjAttrTemplate("file", content, 3, 1, nullptr, &length), 0u);
  Bytes list(length);
  ASSERT_EQ(GetDefaultFileObjAttrTemplate("file", content, 3, 1, list.data(), &length), 0u);
  const auto records = Records(list.data(), list.size());
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], std::make_pair(uint32_t{CKA_CLASS}, Bytes{0, 0, 0, 0}));
  // The 1 passed as the fourth argument comes back as the private flag.
  EXPECT_EQ(records[2], std::make_pair(uint32_t{CKA_PRIVATE}, Bytes{1}));
  EXPECT_EQ(records[3], std::make_pair(uint32_t{CKA_APPLICATION}, Bytes{}));
  EXPECT_EQ(records[5], std::make_pair(uint32_t{CKA_VALUE}, Bytes{1, 2, 3}));

  // The value record is there to be left out: neither public list may carry it over from the
  // caller's template.
  const AttrBuilder caller =
      AttrBuilder().Text(CKA_LABEL, "k").Text(CKA_ID, "k#2").Text(0x10001, "ChinaSM2Curve").Add(CKA_VALUE, {9});
  for (u32 algorithm : {1u, 2u}) {
    ASSERT_EQ(GetUnwrapPubKeyAttrTemplate(algorithm, caller.data(), caller.size(), nullptr, &length), 0u);
    Bytes pub(length);
    ASSERT_EQ(GetUnwrapPubKeyAttrTemplate(algorithm, caller.data(), caller.size(), pub.data(), &length), 0u);
    EXPECT_EQ(Records(pub.data(), pub.size()).size(), algorithm == 1 ? 9u : 10u);
    EXPECT_EQ(ToMap(pub).count(CKA_VALUE), 0u);
  }
  // A label of 257 characters is refused in the size query already, before any output exists.
  const AttrBuilder longLabel = AttrBuilder().Text(CKA_LABEL, std::string(257, 'x')).Text(CKA_ID, "k#2");
  EXPECT_EQ(GetUnwrapPubKeyAttrTemplate(1, longLabel.data(), longLabel.size(), nullptr, &length),
            static_cast<u32>(CKR_ATTRIBUTE_VALUE_INVALID));
}

}  // namespace
}  // namespace talv::pkcs11_testing
