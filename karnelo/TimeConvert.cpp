/*
 * Parses the text of a certificate time from left to right into seconds since 1970. ASN1_TIME_get
 * moves one cursor through the text by calling mypint for each field. The fields share one error
 * flag, so a bad field ends the parse. A date with a zone goes through DaysFromCivil and has its
 * offset subtracted, while a GeneralizedTime without a zone goes through mktime and so depends on
 * the process's time zone.
 */
#include "karnelo/TimeConvert.h"

#include <cstring>

namespace {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
Tokra::i64 DaysFromCivil(Tokra::i64 year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day last. For 1970-01-01 the year becomes 1969, era 4,
  // year of era 369 and day of year 306; 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2;
  const Tokra::i64 era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<Tokra::i64>(dayOfEra) - 719468;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

KRN_API int mypint(const unsigned char** position, int digits, int minimum, int maximum, int* error) {
  // There is no end pointer: the caller's text must end in a non-digit such as a zero byte. The
  // error flag is only set, never cleared, so it can be carried across several calls.
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    const unsigned char c = **position;
    if (!IsDigit(c)) {
      *error = 1;
      return 0;
    }
    value = value * 10 + (c - '0');
    ++*position;
  }
  if (value < minimum || value > maximum) *error = 1;
  return value;
}

KRN_API time_t ASN1_TIME_get(const ASN1_TIME* time, int* error) {
  int localError = 0;
  int& e = error != nullptr ? *error : localError;
  e = ASN1_TIME_GET_OK;
  auto fail = [&](int code) {
    e = code;
    return static_cast<time_t>(0);
  };
  if (time == nullptr) return fail(ASN1_TIME_GET_MALFORMED);
  const int type = ASN1_STRING_type(time);
  const int length = ASN1_STRING_length(time);
  const unsigned char* text = ASN1_STRING_get0_data(time);
  if (text == nullptr || length < 0 || (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME))
    return fail(ASN1_TIME_GET_MALFORMED);
  // The text ends exactly at its length (no embedded zero byte).
  if (std::memchr(text, '\0', static_cast<size_t>(length)) != nullptr || text[length] != '\0')
    return fail(ASN1_TIME_GET_MALFORMED);

  const unsigned char* p = text;
  const unsigned char* end = text + length;
  int bad = 0;
  Tokra::i64 year;
  if (type == V_ASN1_UTCTIME) {
    year = mypint(&p, 2, 0, 99, &bad);
    // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
  } else {
    year = mypint(&p, 4, 0, 9999, &bad);
  }
  if (bad) return fail(ASN1_TIME_GET_MALFORMED);
  const int month = mypint(&p, 2, 1, 12, &bad);
  const int day = bad ? 0 : mypint(&p, 2, 1, 31, &bad);
  const int hour = bad ? 0 : mypint(&p, 2, 0, 23, &bad);
  const int minute = bad ? 0 : mypint(&p, 2, 0, 59, &bad);
  int second = 0;
  // Seconds may be left out, but once a digit follows the minutes, two are required.
  if (!bad && p < end && IsDigit(*p)) second = mypint(&p, 2, 0, 59, &bad);
  if (bad) return fail(ASN1_TIME_GET_MALFORMED);

  if (type == V_ASN1_GENERALIZEDTIME) {
    while (p < end && (IsDigit(*p) || *p == '.' || *p == ',')) ++p;
    if (p == end) {  // no zone: local time
      std::tm local{};
      local.tm_year = static_cast<int>(year - 1900);
      local.tm_mon = month - 1;
      local.tm_mday = day;
      local.tm_hour = hour;
      local.tm_min = minute;
      local.tm_sec = second;
      // A negative value leaves it to mktime to decide whether daylight saving applies.
      local.tm_isdst = -1;
      const time_t result = mktime(&local);
      if (result == static_cast<time_t>(-1)) return fail(ASN1_TIME_GET_UNREPRESENTABLE);
      return result;
    }
  }

  Tokra::i64 offsetMinutes = 0;
  if (p < end && *p == 'Z') {
    ++p;
  } else if (p < end && (*p == '+' || *p == '-')) {
    const int sign = *p == '+' ? 1 : -1;
    ++p;
    const int zoneHours = mypint(&p, 2, 0, 12, &bad);
    const int zoneMinutes = bad ? 0 : mypint(&p, 2, 0, 59, &bad);
    if (bad) return fail(ASN1_TIME_GET_MALFORMED);
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+0130
    // gives 90 minutes and 10:30 UTC.
    offsetMinutes = sign * (zoneHours * 60 + zoneMinutes);
  } else {
    return fail(ASN1_TIME_GET_MALFORMED);
  }
  if (p != end) return fail(ASN1_TIME_GET_MALFORMED);

  const Tokra::i64 seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offsetMinutes * 60;
  // The sign must agree with the written year: 1970-01-01 00:00+0100 comes to -3600 and is
  // refused.
  if ((year >= 1970 && seconds < 0) || (year < 1970 && seconds >= 0))
    return fail(ASN1_TIME_GET_UNREPRESENTABLE);
  return static_cast<time_t>(seconds);
}
