// Certificate times and texts: ASN1_TIME_get, the names as text, and the five texts of GetCertInfo.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "karnelo/Alg/AlgCert.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TimeConvert.h"
#include "tests/karnelo/test_certificates.h"

namespace {

using karnelo_test::CertSpec;
using karnelo_test::MakeCertificate;
using karnelo_test::NameEntry;

// In every row that expects an error, seconds is 0: a refused text gives time 0, and only the
// error value tells it from the first second of 1970.
struct TimeCase {
  const char* name;
  int type;
  const char* text;
  long long seconds;
  int error;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeGet : public ::testing::TestWithParam<TimeCase> {};

// The string is built by hand with the type under test, so texts and types that no certificate
// writer would produce can be tried too. The error starts at -1, which is none of the expected
// values, so a call that forgot to set it on success would fail the check for 0.
TEST_P(TimeGet, ReadsTheText) {
  const TimeCase& c = GetParam();
  ASN1_TIME* time = ASN1_STRING_type_new(c.type);
  ASN1_STRING_set(time, c.text, static_cast<int>(std::strlen(c.text)));
  int error = -1;
  EXPECT_EQ(static_cast<long long>(ASN1_TIME_get(time, &error)), c.seconds);
  EXPECT_EQ(error, c.error);
  ASN1_STRING_free(time);
}

// Two-digit years up to 49 are 20xx and from 50 on 19xx, so 491231 is in 2049 and 500101 in 1950,
// with a negative time. A zone is taken off the written time: 11:04:05+0800 and 22:04:05-0500 of
// the day before are both 03:04:05 UTC, 1893553445. Fractions of a second are dropped. The row
// with error 2 is 23:59:59 at the end of 1969, one hour behind UTC: that is 3599 seconds after
// 1970 began, yet it is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeGet,
    ::testing::Values(
        TimeCase{"utc_2049_pivot", V_ASN1_UTCTIME, "491231235959Z", 2524607999, 0},
        TimeCase{"utc_1950_negative", V_ASN1_UTCTIME, "500101000000Z", -631152000, 0},
        TimeCase{"utc_without_seconds", V_ASN1_UTCTIME, "7001010001Z", 60, 0},
        TimeCase{"utc_plus_zone", V_ASN1_UTCTIME, "300102110405+0800", 1893553445, 0},
        TimeCase{"utc_minus_zone", V_ASN1_UTCTIME, "300101220405-0500", 1893553445, 0},
        TimeCase{"generalized_after_2038", V_ASN1_GENERALIZEDTIME, "20991231235959Z", 4102444799, 0},
        TimeCase{"generalized_fraction", V_ASN1_GENERALIZEDTIME, "20300102030405.123Z", 1893553445, 0},
        TimeCase{"leap_day", V_ASN1_GENERALIZEDTIME, "20000229000000Z", 951782400, 0},
        TimeCase{"month_13", V_ASN1_UTCTIME, "301301000000Z", 0, 1},
        TimeCase{"hour_24", V_ASN1_UTCTIME, "300101240000Z", 0, 1},
        TimeCase{"zone_hours_13", V_ASN1_UTCTIME, "300101000000+1300", 0, 1},
        TimeCase{"no_zone_utc", V_ASN1_UTCTIME, "300101000000", 0, 1},
        TimeCase{"text_after_zone", V_ASN1_UTCTIME, "300101000000Zx", 0, 1},
        TimeCase{"letter_in_year", V_ASN1_GENERALIZEDTIME, "2O300101000000Z", 0, 1},
        TimeCase{"before_1970_positive", V_ASN1_GENERALIZEDTIME, "19691231235959-0100", 0, 2},
        TimeCase{"other_type", V_ASN1_OCTET_STRING, "300101000000Z", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A UTCTime without a zone is an error in the table above, while a GeneralizedTime without one is
// read in the local zone.
TEST(TimeGet, GeneralizedTimeWithoutZoneIsLocalTime) {
  // POSIX writes the offset with the opposite sign, so CST-8 is eight hours ahead of UTC and
  // 11:04:05 becomes 03:04:05 UTC. The zone belongs to the whole process, so a test that depends
  // on it sets it itself.
  setenv("TZ", "CST-8", 1);
  tzset();
  ASN1_TIME* time = ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME);
  ASN1_STRING_set(time, "20300102110405", 14);
  int error = -1;
  EXPECT_EQ(ASN1_TIME_get(time, &error), 1893553445);
  EXPECT_EQ(error, 0);
  // A null time gives 0, and the error pointer may be null as well.
  EXPECT_EQ(ASN1_TIME_get(nullptr, nullptr), 0);
  ASN1_STRING_free(time);
}

const std::string kZhang = "\xE5\xBC\xA0\xE4\xB8\x89";           // a Chinese name in UTF-8
const std::string kBank = "\xE9\x93\xB6\xE8\xA1\x8C";            // "bank"
const std::u16string kBankUtf16 = u"\u94F6\u884C";

TEST(CertTexts, FiveTextsOfACertificate) {
  // With this zone the expected 11:04:05 stands for 03:04:05 UTC, and 08:00:00 on 1 January 2050
  // for midnight UTC.
  setenv("TZ", "CST-8", 1);
  tzset();
  CertSpec spec;
  // One entry for each string type that matters. The subject text joins the values with commas and
  // without attribute names, turns the big-endian UTF-16 of the BMPString into UTF-8 and leaves
  // the IA5String out.
  spec.subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, "CN"},
                  {NID_organizationName, V_ASN1_BMPSTRING, karnelo_test::Utf16Be(kBankUtf16)},
                  {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b.c"},
                  {NID_commonName, V_ASN1_UTF8STRING, kZhang}};
  // The issuer text is the common name alone, so "Root" must not appear in it.
  spec.issuer = {{NID_organizationName, V_ASN1_UTF8STRING, "Root"}, {NID_commonName, V_ASN1_UTF8STRING, "TALV CA"}};
  // The top bit of 0xA5 is set, so DER puts a zero byte in front to keep the number positive. The
  // text shows that byte too: "00" and twenty times "a5", 42 characters.
  spec.serial.assign(20, 0xA5);
  auto der = MakeCertificate(spec);
  auto texts = Tokra::ParseCertTexts(der.data(), static_cast<Tokra::u32>(der.size()));
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->issuer, "TALV CA");
  EXPECT_EQ(texts->subject, "CN," + kBank + "," + kZhang);
  std::string serial = "00";
  for (int i = 0; i < 20; ++i) serial += "a5";
  EXPECT_EQ(texts->serial, serial);
  EXPECT_EQ(texts->notBefore, "2030-01-02 11:04:05");
  EXPECT_EQ(texts->notAfter, "2050-01-01 08:00:00");

  char out[5][256];
  // The fill holds no zero byte, so the string comparisons below pass only if the call ends its
  // texts itself.
  std::memset(out, 0x7E, sizeof out);
  EXPECT_EQ(Ossl_ParseCertInfo(der.data(), static_cast<Tokra::u32>(der.size()), out[0], out[1], out[2], out[3],
                               out[4]),
            0u);
  EXPECT_STREQ(out[0], "TALV CA");
  EXPECT_STREQ(out[3], "2030-01-02 11:04:05");
}

struct SerialCase {
  std::vector<unsigned char> bytes;
  const char* text;
};

// The text shows the bytes as DER stores them, two digits each. 0x80 gains a leading zero byte and
// reads "0080", 0x7FFF needs none, and the zero digit of 0x01 is kept.
TEST(CertTexts, SerialAsLowerCaseHex) {
  for (const SerialCase& c : {SerialCase{{0x01, 0x02}, "0102"}, SerialCase{{0x80}, "0080"},
                              SerialCase{{0x7F, 0xFF}, "7fff"}}) {
    CertSpec spec;
    spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "x"}};
    spec.serial = c.bytes;
    auto der = MakeCertificate(spec);
    auto texts = Tokra::ParseCertTexts(der.data(), static_cast<Tokra::u32>(der.size()));
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->serial, c.text);
  }
}

// A name with nothing to show is not a failure: parsing succeeds and the text is empty. That holds
// for a subject with only an IA5String and for an issuer without a common name.
TEST(CertTexts, SubjectOfOnlyOtherStringTypesIsEmptyAndLongTextsAreCut) {
  CertSpec spec;
  spec.subject = {{NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b.c"}};
  spec.issuer = {{NID_organizationName, V_ASN1_UTF8STRING, "No common name"}};
  auto der = MakeCertificate(spec);
  auto texts = Tokra::ParseCertTexts(der.data(), static_cast<Tokra::u32>(der.size()));
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->subject, "");
  EXPECT_EQ(texts->issuer, "");

  // 100 three-byte characters: the 256-byte output ends on a whole character.
  std::string longName;
  // The first three bytes of kZhang are one character, so the name is 300 bytes long. With the
  // terminator, 255 bytes fit in the output, which is exactly 85 characters.
  for (int i = 0; i < 100; ++i) longName += kZhang.substr(0, 3);
  spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, longName}};
  der = MakeCertificate(spec);
  char out[5][256];
  Ossl_ParseCertInfo(der.data(), static_cast<Tokra::u32>(der.size()), out[0], out[1], out[2], out[3], out[4]);
  EXPECT_EQ(std::strlen(out[1]), 255u);
  EXPECT_EQ(std::string(out[1]), longName.substr(0, 255));

  // Well-formed DER, a sequence holding the integer 0, but no certificate. ParseCertTexts reports
  // that with an empty result. Ossl_ParseCertInfo still returns 0 and leaves the buffers as they
  // were, so its return value alone does not say that texts were written.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(Tokra::ParseCertTexts(junk, sizeof junk));
  std::memset(out, 0x7E, sizeof out);
  EXPECT_EQ(Ossl_ParseCertInfo(junk, sizeof junk, out[0], out[1], out[2], out[3], out[4]), 0u);
  EXPECT_EQ(out[0][0], 0x7E);
}

// Unlike the subject text of ParseCertTexts, this form puts the short attribute name before each
// value and keeps the order of the entries in the certificate.
TEST(CertNames, AsTextWithPrefixes) {
  CertSpec spec;
  spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, kZhang},
                  {NID_organizationName, V_ASN1_UTF8STRING, "TALV"},
                  {NID_organizationalUnitName, V_ASN1_IA5STRING, "skipped"}};
  auto der = MakeCertificate(spec);
  char text[64];
  Tokra::u32 length = sizeof text;
  EXPECT_EQ(Ossl_ParseCertDN(der.data(), static_cast<Tokra::u32>(der.size()), text, &length), 0u);
  // The entry that cannot be shown is left out whole: no bare "OU" at the end.
  EXPECT_EQ(std::string(text), "CN=" + kZhang + ",O=TALV");
  // "CN=" is 3 bytes, the name 6 and ",O=TALV" 7, so the length is 16 and does not count a
  // terminator.
  EXPECT_EQ(length, 3 + kZhang.size() + 7);
  // The length goes in as the room and comes out as the size, so it is set again before each call.
  // Room for 8 bytes cannot hold the 16, and the call refuses instead of cutting the text.
  length = 8;
  EXPECT_EQ(Ossl_ParseCertDN(der.data(), static_cast<Tokra::u32>(der.size()), text, &length),
            Tokra::TOKRA_ERR_INVALID_PARAM);
  length = sizeof text;
  EXPECT_EQ(Ossl_ParseCertIssure(der.data(), static_cast<Tokra::u32>(der.size()), text, &length), 0u);
  // An empty sequence is no certificate. The call returns 0 all the same and marks the failure by
  // a length of 0xFFFFFFFF, which a caller must check before using it as a size.
  const unsigned char junk[] = {0x30, 0x00};
  length = sizeof text;
  EXPECT_EQ(Ossl_ParseCertDN(junk, sizeof junk, text, &length), 0u);
  EXPECT_EQ(length, 0xFFFFFFFFu);
}

}  // namespace
