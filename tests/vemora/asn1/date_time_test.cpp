/*
 * Checks the date handling behind X.509 validity periods, and the algorithm identifiers. Time
 * elements are parsed into DateTime, which also does the calendar arithmetic; X509Validity
 * combines two of them and insists on their order. Several tests reuse one object after a failed
 * call, because what it still holds then is part of the expected behaviour.
 */
#include "vemora/asn1/date_time.h"

#include <gtest/gtest.h>

#include "tests/vemora/asn1/hex.h"
#include "vemora/asn1/algorithm_identifier.h"
#include "vemora/asn1/x509_validity.h"

namespace vemora {
namespace {

using testing::hex;
using testing::toHex;

// A text of 13 characters, the length of YYMMDDHHMMSSZ, becomes a UTCTime (tag 23), and any other
// length a GeneralizedTime (tag 24). The malformed texts therefore reach the parser under the tag
// their length suggests.
Asn1Object timeElement(const std::string &text) {
  Asn1Object element(text.size() == 13 ? 23 : 24);
  element.setValue(ByteString(text.c_str()));
  return element;
}

struct TimeCase {
  const char *text;
  bool parses;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

TEST(DateTimeTest, ParseTimeReadsBothFormsAndRefusesTheRest) {
  // Two-digit years pivot at 50: 49 is read as 2049 and 50 as 1950. February 29 passes in 2024 but
  // not in 2023.
  const TimeCase cases[] = {
      {"491231235959Z", true, 2049, 12, 31, 23, 59, 59},
      {"500101000000Z", true, 1950, 1, 1, 0, 0, 0},
      {"20500101000000Z", true, 2050, 1, 1, 0, 0, 0},
      {"99991231235959Z", true, 9999, 12, 31, 23, 59, 59},
      {"240229000000Z", true, 2024, 2, 29, 0, 0, 0},
      {"230229000000Z", false},
      {"230101000000+0800", false},
      {"20230101000000.5Z", false},
      {"230101000000", false},
      {"2301010000001", false},
      {"1/0101000000Z", false},  // would read as year 2019
      {"23010100:000Z", false},  // would read as minute 10
      {"23 101000000Z", false},
  };
  for (const TimeCase &c : cases) {
    DateTime t;
    ASSERT_EQ(c.parses ? 1 : 0, X509Validity::parseTime(timeElement(c.text), t)) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(c.year, t.year()) << c.text;
    EXPECT_EQ(c.month, t.month());
    EXPECT_EQ(c.day, t.day());
    EXPECT_EQ(c.hour, t.hour());
    EXPECT_EQ(c.minute, t.minute());
    EXPECT_EQ(c.second, t.second());
  }
  DateTime t;
  // Hour 24 is out of range. The date part is stored before the time is checked, so a caller must
  // not use the output after a failure.
  EXPECT_EQ(0, X509Validity::parseTime(timeElement("230101240000Z"), t));
  EXPECT_EQ(2023, t.year()) << "the date was stored before the hour failed";
  EXPECT_EQ(0, t.hour());
}

TEST(DateTimeTest, CalendarArithmetic) {
  // 31 + 29 + 1 = 61 in a leap year, one less in 2023. A date that does not exist gives 0, which
  // is no valid day number.
  EXPECT_EQ(61, DateTime::dayOfYear(2024, 3, 1));
  EXPECT_EQ(60, DateTime::dayOfYear(2023, 3, 1));
  EXPECT_EQ(0, DateTime::dayOfYear(2023, 2, 29));
  EXPECT_EQ(1, DateTime::dayOfWeek(2024, 1, 1));
  // Weekdays count from Sunday as 0 to Saturday as 6.
  EXPECT_EQ(0, DateTime::dayOfWeek(2023, 12, 31));
  EXPECT_EQ(6, DateTime::dayOfWeek(2000, 1, 1));
  EXPECT_TRUE(DateTime::isLeapYear(2000));
  EXPECT_FALSE(DateTime::isLeapYear(1900));
  EXPECT_FALSE(DateTime::isValidTime(-1, 0, 0));
  DateTime t;
  EXPECT_TRUE(t.assignDate(2024, 12, 31));
  EXPECT_EQ(366, t.getDayOfYear());
  EXPECT_EQ(2, t.getDayOfWeek());
  // A refused date leaves the earlier one in place, so the month is still 12.
  EXPECT_FALSE(t.assignDate(2024, 13, 1));
  EXPECT_EQ(12, t.month());
}

TEST(DateTimeTest, CalendarDateHasAFixedRangeAndForm) {
  CalendarDate date;
  EXPECT_FALSE(date.setDate(1900, 1, 1));
  EXPECT_TRUE(date.data().isEmpty());
  // Only the ranges of the fields are checked, not the length of the month, so February 31 is
  // accepted. 1900 lies just below the first allowed year.
  EXPECT_TRUE(date.setDate(2024, 2, 31));
  // The layout is little-endian: 2024 is 0x07E8 in four bytes, then month and day in two bytes
  // each.
  EXPECT_EQ("e80700000200 1f00", toHex(date.data()).insert(12, " "));
  DateTime t;
  t.assignDate(1901, 1, 2);
  t.toCalendarDate(date);
  EXPECT_EQ(1901, date.year());
}

TEST(DateTimeTest, ValidityNeedsALaterNotAfter) {
  auto validity = [](const char *from, const char *to) {
    Asn1Object sequence(16);
    sequence.setValue(timeElement(from).getEncoding() + timeElement(to).getEncoding());
    return sequence;
  };
  X509Validity v;
  ASSERT_EQ(1, v.decode(validity("240101000000Z", "20500101000000Z")));
  EXPECT_EQ(2050, v.getNotAfter().year());
  EXPECT_EQ(0, v.decode(validity("250101000000Z", "250101000000Z"))) << "equal times";
  EXPECT_EQ(0, v.decode(validity("260101000000Z", "250101000000Z")));
  EXPECT_EQ(2024, v.getNotBefore().year()) << "a failed decode keeps the period";
}

TEST(AlgorithmIdentifierTest, ParametersAreReadWhenPresentAndWrittenAsRead) {
  AlgorithmIdentifier rsa;
  ASSERT_EQ(1, rsa.setKnownAlgorithm(kRsaEncryption));
  EXPECT_EQ("300d06092a864886f70d0101010500", toHex(rsa.make()));
  // An unknown number is refused without disturbing the algorithm set before.
  EXPECT_EQ(0, rsa.setKnownAlgorithm(6));
  EXPECT_EQ(AlgorithmIdentifier::knownAlgorithmOID(kRsaEncryption), rsa.getAlgorithmOID());
  EXPECT_EQ("2a811ccf5501822d", toHex(AlgorithmIdentifier::knownAlgorithmOID(kSm2)));
  EXPECT_TRUE(AlgorithmIdentifier().make().isEmpty());
  Asn1Object element;
  AlgorithmIdentifier sm2;
  // ECDSA (RFC 5758) and most SM2-with-SM3 identifiers are the OID alone.
  ASSERT_EQ(1, element.decode(hex("300A 06082A811CCF55018375")));
  ASSERT_EQ(1, sm2.decode(element)) << "the OID alone";
  EXPECT_EQ("2a811ccf55018375", toHex(sm2.getAlgorithmOID()));
  EXPECT_TRUE(sm2.getParameters().isEmpty());
  EXPECT_EQ("300a06082a811ccf55018375", toHex(sm2.make()));
  ASSERT_EQ(1, element.decode(hex("3000")));
  EXPECT_EQ(0, sm2.decode(element)) << "no OID";
  ASSERT_EQ(1, element.decode(hex("300E 06082A811CCF55018375 0500 0500")));
  EXPECT_EQ(0, sm2.decode(element)) << "a third element";
  ASSERT_EQ(1, element.decode(hex("300C 06082A811CCF55018375 0500")));
  ASSERT_EQ(1, sm2.decode(element));
  EXPECT_EQ("2a811ccf55018375", toHex(sm2.getAlgorithmOID()));
  // The parameters are kept as a complete element, here a NULL with its header, which lets them be
  // written back unchanged.
  EXPECT_EQ("0500", toHex(sm2.getParameters()));
}

}  // namespace
}  // namespace vemora
