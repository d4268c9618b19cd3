/*
 * Checks how X509Name sorts the attributes of a DER Name into its slots, which Names it refuses
 * and what make writes back. Most inputs come from nameOf, where OpenSSL encodes a list of
 * attributes and Asn1Object parses the bytes; shapes that need exact bytes are written in hex.
 * decode answers 1 for a Name it takes and 0 for one it refuses. make repeats the decoded bytes
 * until a setter changes the Name, then encodes from the slots.
 */
#include "vemora/asn1/x509_name.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <vector>

#include "tests/vemora/asn1/hex.h"
#include "sim/vemora/test_certificates.h"

namespace vemora {
namespace {

using talv::sim::vemora::NameAttribute;
using testing::hex;
using testing::toHex;

// The DER Name that OpenSSL makes of the attributes.
Asn1Object nameOf(const std::vector<NameAttribute> &attributes) {
  X509_NAME *name = X509_NAME_new();
  // Position -1 appends. The last argument picks the RDN: 0 opens a new one, -1 joins the entry to
  // the one before it, which is how RefusedNames gets its multi-valued RDN.
  for (const NameAttribute &a : attributes)
    X509_NAME_add_entry_by_txt(name, a.field.c_str(), a.stringType, reinterpret_cast<const unsigned char *>(a.value.data()),
                               static_cast<int>(a.value.size()), -1, a.joinPrevious ? -1 : 0);
  // A null pointer makes i2d_X509_NAME allocate the buffer, so OPENSSL_free has to release it, and
  // not before decode has read it.
  unsigned char *der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  Asn1Object element;
  element.decode(ByteString(der, static_cast<u32>(n)));
  OPENSSL_free(der);
  X509_NAME_free(name);
  return element;
}

std::string text(const ByteString &b) { return std::string(reinterpret_cast<const char *>(b.data()), b.length()); }

TEST(X509NameTest, SlotsTakeTheirAttributes) {
  X509Name name;
  ASSERT_EQ(1, name.decode(nameOf({{"C", "CN", V_ASN1_PRINTABLESTRING},
                                    {"O", "银行", V_ASN1_UTF8STRING},
                                    {"serialNumber", "123", V_ASN1_PRINTABLESTRING},
                                    {"CN", "first", V_ASN1_UTF8STRING},
                                    {"CN", "张三", V_ASN1_UTF8STRING},
                                    {"emailAddress", "a@b.c", V_ASN1_IA5STRING},
                                    {"DC", "example", V_ASN1_IA5STRING}})));
  EXPECT_EQ("CN", text(name.getCountry()));
  EXPECT_EQ("银行", text(name.getOrganization()));
  EXPECT_EQ("张三", text(name.getCommonName())) << "the last CN wins";
  EXPECT_EQ(u32{X509Name::kUtf8}, name.getCommonNameType());
  EXPECT_EQ("a@b.c", text(name.getEmailAddress()));
  EXPECT_EQ(1, name.getDomainComponentCount());
  EXPECT_EQ("example", text(name.getDomainComponent(0)));
  // An index at or past the count gives an empty value, not an error.
  EXPECT_TRUE(name.getDomainComponent(1).isEmpty());
  X509Name printable;
  ASSERT_EQ(1, printable.decode(nameOf({{"CN", "Plain Name", V_ASN1_PRINTABLESTRING}})));
  EXPECT_EQ(u32{X509Name::kPrintable}, printable.getCommonNameType());
}

TEST(X509NameTest, BmpStringsBecomeUtf8WhateverTheLocale) {
  // 中文 and U+1F600 (a surrogate pair) as UTF-16BE; OpenSSL will not encode the pair, so the Name is
  // written out here.
  Asn1Object element;
  // The lengths nest: 5 bytes of OID, 2 of header and 8 of text make 0F, and two more headers make
  // 11 and 13. In hex, D83D DE00 stands for 10000 + 3D * 400 + 200 = 1F600.
  ASSERT_EQ(1, element.decode(hex("3013 3111 300F 0603550403 1E08 4E2D6587D83DDE00")));
  X509Name name;
  ASSERT_EQ(1, name.decode(element));
  EXPECT_EQ("中文\xF0\x9F\x98\x80", text(name.getCommonName()));
  EXPECT_EQ(u32{X509Name::kBmp}, name.getCommonNameType());
  X509Name broken;
  // D83D needs a unit from DC00 to DFFF after it, and 0041 is none. The Name as a whole is still
  // taken; the bad value alone is lost.
  ASSERT_EQ(1, element.decode(hex("300F 310D 300B 0603550403 1E04 D83D0041")));
  ASSERT_EQ(1, broken.decode(element));
  EXPECT_TRUE(broken.getCommonName().isEmpty()) << "a lone surrogate empties the value";
  // And back: the rebuilt Name carries the UTF-16 value again.
  name.setCommonName(name.getCommonName(), X509Name::kBmp);
  X509Name again;
  Asn1Object rebuilt;
  ASSERT_EQ(1, rebuilt.decode(name.make()));
  ASSERT_EQ(1, again.decode(rebuilt));
  EXPECT_EQ(name.getCommonName(), again.getCommonName());
}

TEST(X509NameTest, RefusedNames) {
  std::vector<NameAttribute> tenUnits, elevenUnits;
  // unit0 to unit9 go into both lists and unit10 into elevenUnits alone, so the lists differ by
  // just the entry that goes past the limit of ten.
  for (int i = 0; i < 11; ++i) {
    (i < 10 ? tenUnits : elevenUnits).push_back({"OU", "unit" + std::to_string(i), V_ASN1_UTF8STRING});
    if (i < 10) elevenUnits.push_back(tenUnits.back());
  }
  X509Name name;
  ASSERT_EQ(1, name.decode(nameOf(tenUnits)));
  EXPECT_EQ("unit9", text(name.getOrganizationalUnit(9)));
  EXPECT_EQ(0, X509Name().decode(nameOf(elevenUnits)));
  EXPECT_EQ(0, X509Name().decode(nameOf({{"CN", "a", V_ASN1_UTF8STRING}, {"O", "b", V_ASN1_UTF8STRING, true}})))
      << "a multi-valued RDN";
  Asn1Object empty;
  // 3000 is a well-formed empty SEQUENCE, so the element parses and the refusal comes from
  // X509Name.
  ASSERT_EQ(1, empty.decode(hex("3000")));
  EXPECT_EQ(0, X509Name().decode(empty));
}

TEST(X509NameTest, AttributeTypesAreComparedWhole) {
  // 2.5.4.3.1 starts with the bytes of CN, and 2.5.4 alone is shorter: neither is a common name.
  Asn1Object element;
  // The real CN comes first on purpose: the last CN wins, so a comparison by prefix would let "xx"
  // from the longer OID replace "ok".
  ASSERT_EQ(1, element.decode(hex("3027"
                                  "310B 3009 0603550403 0C026F6B"
                                  "310C 300A 060455040301 0C027878"
                                  "310A 3008 0602 5504 0C027979")));
  X509Name name;
  ASSERT_EQ(1, name.decode(element));
  EXPECT_EQ("ok", text(name.getCommonName()));
}

TEST(X509NameTest, DecodingAgainHoldsOnlyTheNewName) {
  X509Name name;
  ASSERT_EQ(1, name.decode(nameOf({{"O", "Old Org", V_ASN1_UTF8STRING}, {"OU", "old", V_ASN1_UTF8STRING},
                                    {"CN", "Old", V_ASN1_UTF8STRING}})));
  ASSERT_EQ(1, name.decode(nameOf({{"CN", "New", V_ASN1_UTF8STRING}})));
  EXPECT_EQ("New", text(name.getCommonName()));
  EXPECT_TRUE(name.getOrganization().isEmpty());
  EXPECT_EQ(0, name.getOrganizationalUnitCount());
}

TEST(X509NameTest, MakeGivesTheDecodedBytesOrTheSlotsInOrder) {
  // The attributes are out of slot order, so a make that encoded from the slots here would not
  // give the same bytes.
  Asn1Object decoded = nameOf({{"CN", "Name", V_ASN1_UTF8STRING}, {"serialNumber", "7", V_ASN1_PRINTABLESTRING},
                               {"C", "CN", V_ASN1_PRINTABLESTRING}});
  X509Name name;
  ASSERT_EQ(1, name.decode(decoded));
  EXPECT_EQ(decoded.getEncoding(), name.make());
  // The setter makes the decoded bytes stale. The Name is now built from the slots, with the
  // country ahead of the common name and without the serialNumber.
  name.setCommonName(ByteString("Other"), X509Name::kUtf8);
  EXPECT_EQ(nameOf({{"C", "CN", V_ASN1_PRINTABLESTRING}, {"CN", "Other", V_ASN1_UTF8STRING}}).getEncoding(), name.make());
  EXPECT_TRUE(X509Name().make().isEmpty());
  X509Name unit;
  unit.addOrganizationalUnit(ByteString("u"), X509Name::kUtf8);
  EXPECT_EQ("300c310a3008060355040b0c0175", toHex(unit.make()));
  ByteString out("x");
  // out starts as "x" to show that a refused entry also empties the output.
  EXPECT_EQ(0, X509Name::makeRdn(X509Name::kCommonName, X509Name::Entry{3, ByteString("v")}, out));
  EXPECT_TRUE(out.isEmpty());
}

}  // namespace
}  // namespace vemora
