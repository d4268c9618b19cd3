// Extended mechanisms, class conversions, handle layouts, container item states, special certificate file
// names, key readers and the key pair number of a certificate, without a token.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_key_attrs.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "tests/common/asn1/signed_certificate.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "token/funclist/container_info.h"

namespace talv::pkcs11_testing {
namespace {

using namespace qe::pkcs11;

// Checks the conversions between PKCS#11 values and the token's own numbers, and the readers that
// turn attribute lists into key structures. The tests are mostly tables: a row gives the input,
// the expected result code and the expected output, and outputs start from a marker or zero so
// that an unwanted write shows. Key templates go through Read to the public or private key reader,
// and certificates are generated with OpenSSL so that their key usage can be chosen. The mechanism
// table is global and shared by the tests, so a test that changes it must put it back.
TEST(PkcsMechanisms, TableCountEnumerationAndInformation) {
  EXPECT_EQ(P11GetExMechanismCount(), 15u);
  // One element more than the table has entries, so that a write past the fifteenth would show in
  // the last one.
  u64 mechanisms[16] = {};
  // Unlike the attribute helpers, this call does not report the needed count when the room is
  // short: 14 stays 14. A caller gets the count from P11GetExMechanismCount.
  u64 count = 14;
  EXPECT_EQ(P11EnumExMechanism(mechanisms, &count), 0x150u);
  EXPECT_EQ(count, 14u) << "nothing written";
  EXPECT_EQ(mechanisms[0], 0u);
  count = 15;
  ASSERT_EQ(P11EnumExMechanism(mechanisms, &count), 0u);
  EXPECT_EQ(count, 15u);
  EXPECT_EQ(mechanisms[0], 0x80000000u);
  EXPECT_EQ(mechanisms[14], 0x10003u);
  EXPECT_EQ(mechanisms[15], 0u);

  struct Case {
    u64 mechanism;
    u32 rc;
    u64 min, max, flags;
  };
  const Case cases[] = {
      {0x10002, 0, 256, 256, 0x2801}, {0x80000000, 0, 0, 0, 0x8001}, {0x10005, 0, 0, 0, 0x401},
      {0x80000011, 0, 32, 32, 0x60301}, {0x10006, 0x70, 0, 0, 0}, {0, 0x70, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // The three values are minimum, maximum and flags in that order. For an unknown mechanism they
    // stay as the caller set them, here 0.
    u64 info[3] = {};
    EXPECT_EQ(P11GetExMechanismInfo(c.mechanism, info), c.rc) << std::hex << c.mechanism;
    EXPECT_EQ(info[0], c.min);
    EXPECT_EQ(info[1], c.max);
    EXPECT_EQ(info[2], c.flags);
    // The validity check must agree with the lookup. That includes mechanism 0, which marks an
    // empty table entry and so must not be found as a mechanism.
    EXPECT_EQ(P11IsValidExMechanism(c.mechanism), c.rc == 0 ? 1u : 0u);
  }
}

// With entry 3 emptied, 14 mechanisms are left for a room of 14. The entries after the gap have to
// move up by one: written at its table index, the last would land on index 14, outside the array.
TEST(PkcsMechanisms, AnEmptyEntryInTheMiddleNeverMovesAWritePastTheRoom) {
  // The checks below don't stop the test when they fail, so the entry is put back at the end in
  // that case too.
  const BlkPkcsExMechTag saved = g_pblkExMechList[3];
  g_pblkExMechList[3].mechanism = 0;
  u64 mechanisms[14];
  u64 count = 14;
  EXPECT_EQ(P11EnumExMechanism(mechanisms, &count), 0u);
  EXPECT_EQ(count, 14u);
  EXPECT_EQ(mechanisms[3], 0x80000003u) << "packed";
  EXPECT_EQ(mechanisms[13], 0x10003u);
  g_pblkExMechList[3] = saved;
}

// Private data objects (class 0) and private class 4 objects get 0x8000 added, so 4 becomes
// 0x8004. For classes 1, 2 and 3 the private flag makes no difference, and a vendor class with the
// top bit set passes through unchanged.
TEST(PkcsHandles, ClassConversions) {
  struct Case {
    u32 p11;
    u32 isPrivate;
    u32 slot;
  };
  const Case toSlot[] = {{0, 0, 0}, {0, 1, 0x8000}, {1, 1, 1}, {2, 0, 2}, {3, 1, 3}, {4, 0, 4}, {4, 1, 0x8004},
                         {0x80000001, 0, 0x80000001}};
  for (const Case &c : toSlot) {
    u32 slotClass = 77;
    EXPECT_EQ(P11ObjClass2SlotObjClass(c.p11, c.isPrivate, &slotClass), 0u);
    EXPECT_EQ(slotClass, c.slot);
    u32 back = 77, isPrivate = 77;
    EXPECT_EQ(SlotObjClass2P11ObjClass(c.slot, &back, &isPrivate), 0u);
    EXPECT_EQ(back, c.p11);
    // The flag comes from the slot class, not from what went in: class 3 with the flag set becomes
    // slot class 3 and comes back as not private.
    EXPECT_EQ(isPrivate, c.slot >= 0x8000 && c.slot < 0x80000000 ? 1u : 0u);
  }
  // Class 5 has no slot class, and 0x8001 is no valid combination because class 1 has no private
  // form. Both refusals leave the output alone.
  u32 untouched = 77;
  EXPECT_EQ(P11ObjClass2SlotObjClass(5, 0, &untouched), 0xFFFFFFFFu);
  EXPECT_EQ(SlotObjClass2P11ObjClass(0x8001, &untouched, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(untouched, 77u);
}

TEST(PkcsHandles, LayoutsPerFamilyAndVendorClassHandles) {
  // In this layout the class is the top byte and the id the low 24 bits: class 3 and id 0x123456
  // give 0x03123456.
  EXPECT_EQ(MakeObjectHandle(0, 1, 0x123456, 0, 3), 0x03123456u);
  EXPECT_EQ(MakeObjectHandle(0, 1, 0xAB123456, 0, 4), 0x04123456u) << "the id keeps 24 bits";
  // With 2 or 3 as the second argument the handle is the bare id, without the class. Class 0x8000
  // is refused there with 0xFFFFFFFF, so that value must be tested for before the handle is used.
  EXPECT_EQ(MakeObjectHandle(0, 2, 0x5678, 0, 0x8000), 0xFFFFFFFFu);
  EXPECT_EQ(MakeObjectHandle(0, 2, 0x5678, 0, 4), 0x5678u);
  EXPECT_EQ(MakeObjectHandle(0, 3, 0x5678, 0, 4), 0x5678u);

  // Vendor class handles are read the same way for both token types. Not each handle with the top
  // bit set is one of them: 0x81000000 gives 6.
  for (u32 tokenType : {1u, 2u}) {
    u32 objectClass = 0;
    EXPECT_EQ(ParseObjectClassFromHandle(1, tokenType, 0x93000001, &objectClass), 0u);
    EXPECT_EQ(objectClass, 0x80000001u);
    EXPECT_EQ(ParseObjectClassFromHandle(1, tokenType, 0x81000000, &objectClass), 6u);
  }
  u32 objectClass = 0, id = 0, app = 0;
  EXPECT_EQ(ParseObjectClassFromHandle(1, 1, 0x03123456, &objectClass), 0u);
  EXPECT_EQ(objectClass, 3u);
  // The same handle was accepted for token type 1, so the layout is chosen by the token type and
  // an unknown type is refused.
  EXPECT_EQ(ParseObjectClassFromHandle(1, 7, 0x03123456, &objectClass), 6u);
  // The class and the slot id are both 4 here but have separate sources: the class is the top byte
  // of the handle, the application is the first argument.
  EXPECT_EQ(ParseNonContainerObjectHandle(4, 1, 0x04000102, &id, &objectClass, &app), 0u);
  EXPECT_EQ(id, 0x102u);
  EXPECT_EQ(objectClass, 4u);
  EXPECT_EQ(app, 4u) << "the slot id serves as the Fat application";
  EXPECT_EQ(ParseFileObjectHandle(1, 1, 0x90000001, &id, &app), 0xE0600008u) << "not registered";
}

// A state has two independent bits: 1 for present in the container, 2 for stored as an object. The
// rows cover both, either one alone and neither; kind 4 does not exist and gives 0.
TEST(PkcsHandles, ContainerItemStates) {
  BlkCntInfoTag info{};
  info.exchange = {0x1 | 0x4, 0, 2048, 700, 0, 0, 9};
  info.sign = {0x2, 1, 256, 0, 5, 0, 0};
  struct Case {
    u32 keySpec, kind;
    u8 state;
  };
  const Case cases[] = {{1, 1, 3}, {1, 2, 1}, {1, 3, 0}, {2, 1, 0}, {2, 2, 2}, {2, 3, 1}, {0, 3, 1}, {1, 4, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(PkcsCheckCntObjExist(&info, c.keySpec, c.kind), c.state) << c.keySpec << "/" << c.kind;
    // Both start as true, so the checks also show that they are cleared when the call fails.
    bool present = true, stored = true;
    const u32 rc = GetContainerObjectFileState(&info, c.keySpec, c.kind, &present, &stored);
    // The two functions treat key pair number 0 differently. PkcsCheckCntObjExist answers it as it
    // does the signature pair, with state 1, while GetContainerObjectFileState refuses it with 6.
    EXPECT_EQ(rc, c.keySpec == 0 ? 6u : 0u);
    EXPECT_EQ(present, rc == 0 && (c.state & 1) != 0);
    EXPECT_EQ(stored, rc == 0 && (c.state & 2) != 0);
  }
  EXPECT_EQ(GetContainerCertLen(&info, 1), 700u);
  EXPECT_EQ(GetContainerCertLen(&info, 2), 0u);
}

// The room counts the terminator on the way in, but the length that comes back does not: abcCert0
// has 8 characters and needs 9 bytes, abcCertA0 needs 10. Hence a room of 9 fits the first name
// and not the second.
TEST(PkcsHandles, SpecialCertificateFileNames) {
  char out[16];
  u32 room = sizeof out;
  ASSERT_EQ(pkGetSpecialCertFileName("abc", 0, out, &room), 0u);
  EXPECT_STREQ(out, "abcCert0");
  EXPECT_EQ(room, 8u);
  room = sizeof out;
  ASSERT_EQ(pkGetSpecialCertAttrFileName("abc", 0, out, &room), 0u);
  EXPECT_STREQ(out, "abcCertA0");
  room = 9;
  EXPECT_EQ(pkGetSpecialCertAttrFileName("abc", 0, out, &room), 0x150u) << "the terminator needs room too";
  room = 9;
  EXPECT_EQ(pkGetSpecialCertFileName("abc", 0, out, &room), 0u);
}

// An RSA template: modulus bits (0: none), modulus, exponent and, when asked, the private components.
AttrBuilder RsaTemplate(u32 bits, size_t modulus, bool withPrivate, size_t half = 0) {
  AttrBuilder b;
  b.U32(kCkaKeyType, kCkkRsa);
  // Without this record the reader has to take the key size from the modulus itself.
  if (bits != 0) b.U32(kCkaModulusBits, bits);
  b.Add(kCkaModulus, Bytes(modulus, 0xA1)).Add(kCkaPublicExponent, {1, 0, 1});
  if (withPrivate) {
    // Integer division: a modulus of 125 bytes gets primes of 62.
    if (half == 0) half = modulus / 2;
    b.Add(kCkaPrivateExponent, Bytes(modulus, 0xD1));
    for (u32 t : {kCkaPrime1, kCkaPrime2, kCkaExponent1, kCkaExponent2, kCkaCoefficient}) b.Add(t, Bytes(half, 0xB1));
  }
  return b;
}

// One key reader case: the template, which reader, the result and the key length it gives.
struct KeyCase {
  const char *name;
  AttrBuilder list;
  bool withPrivate;
  u32 rc;
  u32 bytes;
};

// The reader is chosen by the case and not by the list, so that a template without private
// components can be given to the private reader.
u32 Read(const KeyCase &c, BlkAsymKeyTag *key) {
  return c.withPrivate ? GetCosPriKeyFromAttrs(c.list.data(), c.list.size(), key)
                       : PkcsGetPubKeyFromAttr(c.list.data(), c.list.size(), key);
}

// A stated bit count is rounded up to a key size, and the components are measured against that:
// 1000 bits become 1024, which allows a modulus of 128 bytes and primes of 64. Rounding alone is
// not enough, since 1536 is not an accepted size.
TEST(PkcsKeyReaders, RsaKeySizesAndComponentBounds) {
  const KeyCase cases[] = {
      {"1000 bits round to 1024", RsaTemplate(1000, 125, true), true, 0, 128},
      {"1500 bits round to 1536", RsaTemplate(1500, 188, true), true, 6, 0},
      {"size from the modulus", RsaTemplate(0, 256, false), false, 0, 256},
      {"4096", RsaTemplate(4096, 512, false), false, 0, 512},
      {"modulus longer than the key length", RsaTemplate(1024, 256, false), false, 6, 0},
      {"prime longer than half the key length", RsaTemplate(1024, 128, true, 65), true, 6, 0},
      {"private template without primes", RsaTemplate(1024, 128, false), true, 6, 0},
      {"no modulus", AttrBuilder().U32(kCkaKeyType, 0).Add(kCkaPublicExponent, {3}), false, 6, 0},
      {"no key type", AttrBuilder().Add(kCkaModulus, Bytes(128, 1)).Add(kCkaPublicExponent, {3}), false, 6, 0},
      {"unknown key type", AttrBuilder().U32(kCkaKeyType, 0x10002), false, 6, 0},
  };
  for (const KeyCase &c : cases) {
    BlkAsymKeyTag key{};
    const u32 rc = Read(c, &key);
    EXPECT_EQ(rc, c.rc) << c.name;
    // The key is looked at only after a success; nothing is promised about it after a refusal.
    if (rc != 0) continue;
    EXPECT_EQ(key.type, 1u) << c.name;
    EXPECT_EQ(key.length, c.bytes) << c.name;
    EXPECT_EQ(key.body.rsa.eLen, 3u);
    EXPECT_EQ(key.body.rsa.e[0], 1);
    EXPECT_EQ(key.body.rsa.n[c.bytes - 1], 0xA1) << "right-aligned in the key length";
  }
  // The 1000-bit modulus of 125 bytes sits right-aligned in 128, its primes of 62 in 64.
  BlkAsymKeyTag key{};
  const AttrBuilder list = RsaTemplate(1000, 125, true, 62);
  ASSERT_EQ(GetCosPriKeyFromAttrs(list.data(), list.size(), &key), 0u);
  // 128 - 125 leaves three zero bytes, so the modulus starts at index 3. For the primes 64 - 62
  // leaves two. Left-aligned numbers would have another value.
  EXPECT_EQ(key.body.rsa.n[2], 0);
  EXPECT_EQ(key.body.rsa.n[3], 0xA1);
  EXPECT_EQ(key.body.rsa.p[1], 0);
  EXPECT_EQ(key.body.rsa.p[2], 0xB1);
  EXPECT_EQ(key.body.rsa.qinv[63], 0xB1);
  // The component ends at index 63, half of the key length, and the rest of the field stays zero.
  EXPECT_EQ(key.body.rsa.qinv[64], 0);
}

// The key readers take the last record of a type, the lookup helpers the first. For a list with
// duplicates the two therefore see different values; here the key length is 128 from the second
// modulus, not 256.
TEST(PkcsKeyReaders, TheLastRecordOfATypeWins) {
  AttrBuilder list;
  list.U32(kCkaKeyType, 0).Add(kCkaModulus, Bytes(256, 1)).Add(kCkaModulus, Bytes(128, 2)).Add(kCkaPublicExponent, {3});
  BlkAsymKeyTag key{};
  ASSERT_EQ(PkcsGetPubKeyFromAttr(list.data(), list.size(), &key), 0u);
  EXPECT_EQ(key.length, 128u);
  EXPECT_EQ(key.body.rsa.n[0], 2);
}

// Coordinates and private value must have exactly 32 bytes; they are not padded as the RSA numbers
// are. A private template without the private value is still a success, and only the key length of
// 0 tells the caller that it is missing.
TEST(PkcsKeyReaders, Sm2CoordinatesMustHave32Bytes) {
  const u32 x = static_cast<u32>(g_ulCkaSm2X), y = static_cast<u32>(g_ulCkaSm2Y), d = static_cast<u32>(g_ulCkaSm2D);
  const u32 sm2 = static_cast<u32>(g_ulCkkSm2);
  const KeyCase cases[] = {
      {"public", AttrBuilder().U32(kCkaKeyType, sm2).Add(x, Bytes(32, 1)).Add(y, Bytes(32, 2)), false, 0, 32},
      {"X of 33 bytes", AttrBuilder().U32(kCkaKeyType, sm2).Add(x, Bytes(33, 1)), false, 6, 0},
      {"private", AttrBuilder().U32(kCkaKeyType, sm2).Add(d, Bytes(32, 3)).Add(x, Bytes(32, 1)), true, 0, 32},
      {"private without the value", AttrBuilder().U32(kCkaKeyType, sm2).Add(x, Bytes(32, 1)), true, 0, 0},
      {"private value of 31 bytes", AttrBuilder().U32(kCkaKeyType, sm2).Add(d, Bytes(31, 3)), true, 6, 0},
  };
  for (const KeyCase &c : cases) {
    BlkAsymKeyTag key{};
    const u32 rc = Read(c, &key);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc != 0) continue;
    EXPECT_EQ(key.type, 2u) << c.name;
    EXPECT_EQ(key.length, c.bytes) << c.name;
    EXPECT_EQ(key.body.sm2.x[0], 1) << c.name;
  }
}

// A self-signed certificate with the given key usage (none: no extensions at all).
Bytes CertificateWithUsage(const char *usage) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  X509 *x = X509_new();
  // The field counts from 0, so 2 means version 3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("k"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (usage != nullptr) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
    X509_add_ext(x, ext, -1);
    // X509_add_ext put a copy into the certificate, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  return talv::testing::SignedCertificateDer(x, key);
}

// Key encipherment or key agreement makes it the exchange pair (1), even next to digitalSignature.
// Signing usages alone give the signature pair (2), and without a key usage there is no answer.
TEST(PkcsKeyReaders, KeySpecFromTheCertificatesKeyUsage) {
  struct Case {
    const char *usage;
    bool ok;
    u32 keySpec;
  };
  const Case cases[] = {
      {"digitalSignature", true, 2},
      {"digitalSignature,nonRepudiation", true, 2},
      {"digitalSignature,keyEncipherment", true, 1},
      {"keyAgreement", true, 1},
      {nullptr, false, 0},
  };
  for (const Case &c : cases) {
    const AttrBuilder list = AttrBuilder().Text(kCkaLabel, "k").Add(kCkaValue, CertificateWithUsage(c.usage));
    u32 keySpec = 0;
    const u32 rc = GetKeySpecFromCertAttr(list.data(), list.size(), &keySpec);
    // Just success or failure is checked here, so the exact error for a certificate without
    // extensions is left open.
    EXPECT_EQ(rc == 0, c.ok) << (c.usage ? c.usage : "no extensions") << std::hex << " rc " << rc;
    EXPECT_EQ(keySpec, c.keySpec) << (c.usage ? c.usage : "no extensions");
  }
  u32 keySpec = 0;
  const AttrBuilder noValue = AttrBuilder().Text(kCkaLabel, "k");
  EXPECT_EQ(GetKeySpecFromCertAttr(noValue.data(), noValue.size(), &keySpec), 6u);
}

}  // namespace
}  // namespace talv::pkcs11_testing
