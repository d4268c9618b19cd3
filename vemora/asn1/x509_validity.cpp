#include "vemora/asn1/x509_validity.h"

namespace vemora {
namespace {

// Two decimal digits; -1 when either character is not a digit.
int twoDigits(const u8 *p) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

int X509Validity::parseTime(const Asn1Object &element, DateTime &out) {
  u32 n = element.getLength();
  if (n != 13 && n != 15) return 0;
  const u8 *text = element.contentData();
  if (text[n - 1] != 'Z') return 0;
  // Every field must be digits: a character that is not would otherwise still yield a number in range.
  int fields[7];
  for (u32 i = 0; i < (n - 1) / 2; ++i)
    if ((fields[i] = twoDigits(text + 2 * i)) < 0) return 0;
  int year;
  const int *rest;
  if (n == 13) {
    year = fields[0] < 50 ? 2000 + fields[0] : 1900 + fields[0];
    rest = fields + 1;
  } else {
    year = fields[0] * 100 + fields[1];
    rest = fields + 2;
  }
  if (!out.assignDate(year, rest[0], rest[1])) return 0;
  return out.assignTime(rest[2], rest[3], rest[4]) ? 1 : 0;
}

int X509Validity::decode(const Asn1Object &element) {
  if (element.getTag() != 16) return 0;
  Asn1ItemList items;
  if (!items.decode(element) || items.count() != 2) return 0;
  DateTime notBefore, notAfter;
  if (!parseTime(items[0], notBefore) || !parseTime(items[1], notAfter)) return 0;
  return setPeriod(notBefore, notAfter);
}

int X509Validity::setPeriod(const DateTime &notBefore, const DateTime &notAfter) {
  if (!(notAfter > notBefore)) return 0;
  notBefore_ = notBefore;
  notAfter_ = notAfter;
  return 1;
}

}  // namespace vemora
