// Calendar arithmetic over signed 64-bit seconds, independent of the width of the system's time_t.
#include <climits>
#include <cstring>

#include "common/runtime/qe_time.h"

namespace {

constexpr i64 kSecondsPerDay = 86400;

// Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar (month 1-12), counted in
// 400-year eras of 146,097 days.
i64 DaysFromCivil(i64 year, i64 month, i64 day) {
  year -= month <= 2;
  const i64 era = (year >= 0 ? year : year - 399) / 400;
  const i64 yearOfEra = year - era * 400;
  const i64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const i64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool IsLeap(i64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// 0 = Sunday.
int WeekdayOfNewYear(i64 year) {
  i64 days = DaysFromCivil(year, 1, 1);
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

}  // namespace

QE_API struct tm *__gmtime64_r(const i64 *t, struct tm *out) {
  if (t == nullptr || out == nullptr) return nullptr;
  time_t seconds = static_cast<time_t>(*t);
  return gmtime_r(&seconds, out);
}

QE_API struct tm *__localtime64_r(const i64 *t, struct tm *out) {
  if (t == nullptr || out == nullptr) return nullptr;
  time_t seconds = static_cast<time_t>(*t);
  return localtime_r(&seconds, out);
}

QE_API i64 __timegm64(const struct tm *date) {
  if (date == nullptr) return 0;
  // Months outside 0-11 carry into the year, as timegm does.
  i64 year = static_cast<i64>(date->tm_year) + 1900 + date->tm_mon / 12;
  i64 month = date->tm_mon % 12;
  if (month < 0) {
    month += 12;
    year--;
  }
  i64 days = DaysFromCivil(year, month + 1, 1) + date->tm_mday - 1;
  return days * kSecondsPerDay + static_cast<i64>(date->tm_hour) * 3600 + static_cast<i64>(date->tm_min) * 60 +
         date->tm_sec;
}

QE_API int safe_year(i64 year) {
  if (year >= 1971 && year <= 2037) return static_cast<int>(year);
  const bool leap = IsLeap(year);
  const int weekday = WeekdayOfNewYear(year);
  // The nearest year of the safe range with the same calendar; every combination occurs within 28 years.
  if (year > 2037) {
    for (int y = 2037; y >= 1971; y--) {
      if (IsLeap(y) == leap && WeekdayOfNewYear(y) == weekday) return y;
    }
  } else {
    for (int y = 1971; y <= 2037; y++) {
      if (IsLeap(y) == leap && WeekdayOfNewYear(y) == weekday) return y;
    }
  }
  return 2000;  // not reached: the range holds every calendar
}
