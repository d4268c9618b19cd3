/*
 * Tests conversions between three forms of time: a u64 count of microseconds since 1601, a
 * calendar record, and Unix seconds. Expected values are built by At from Unix seconds, so the
 * converters are not checked against themselves. A fake clock fixes the current time, and scoped
 * time zones set the local offset for the tests that need one. The in-place converters overwrite
 * their argument, which lets a test send one value to local time and back.
 */
#include "common/runtime/qe_time.h"

#include <gtest/gtest.h>

#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/common/runtime/tz_scope.h"

namespace {

using qe::testing::FakeClock;
using qe::testing::ScopedTimeZone;

constexpr u64 kSecond = 1000000;

// QeTime of a UTC date, computed independently of the code under test from Unix seconds.
constexpr u64 At(i64 unixSeconds, u64 subsecondUs = 0) {
  // 11644473600 is the number of seconds from 1601 to 1970. The sum is made in signed arithmetic
  // so that dates before 1970 work, and it must not be negative when cast: -11644473600 gives 0,
  // the earliest value.
  return static_cast<u64>(unixSeconds + 11644473600) * kSecond + subsecondUs;
}

// The day of the week sits between day and hour and counts from Sunday as 0, so Thursday
// 1970-01-01 has 4.
BlkSysTimeTag Record(u16 y, u16 mo, u16 d, u16 dow, u16 h, u16 mi, u16 s, u16 ms = 0, u16 us = 0) {
  BlkSysTimeTag r{};
  r.year = y;
  r.month = mo;
  r.day = d;
  r.dayOfWeek = dow;
  r.hour = h;
  r.minute = mi;
  r.second = s;
  r.millisecond = ms;
  r.microsecond = us;
  return r;
}

// Leaves out the reserved words, which the conversion test checks by itself.
void ExpectRecord(const BlkSysTimeTag &got, const BlkSysTimeTag &want, const char *name) {
  EXPECT_EQ(got.year, want.year) << name;
  EXPECT_EQ(got.month, want.month) << name;
  EXPECT_EQ(got.day, want.day) << name;
  EXPECT_EQ(got.dayOfWeek, want.dayOfWeek) << name;
  EXPECT_EQ(got.hour, want.hour) << name;
  EXPECT_EQ(got.minute, want.minute) << name;
  EXPECT_EQ(got.second, want.second) << name;
  EXPECT_EQ(got.millisecond, want.millisecond) << name;
  EXPECT_EQ(got.microsecond, want.microsecond) << name;
}

TEST(QeTime, ConvertsBetweenQeTimeAndRecords) {
  struct Case {
    const char *name;
    u64 t;
    BlkSysTimeTag record;
  };
  const Case cases[] = {
      {"QeTime epoch", 0, Record(1601, 1, 1, 1, 0, 0, 0)},
      {"Unix epoch", kQeTimeUnixEpoch, Record(1970, 1, 1, 4, 0, 0, 0)},
      {"leap day with sub-seconds", At(1709210096, 789012), Record(2024, 2, 29, 4, 12, 34, 56, 789, 12)},
      {"after 2038", At(4102444800), Record(2100, 1, 1, 5, 0, 0, 0)},
      {"last second of 9999", At(253402300799, 999999), Record(9999, 12, 31, 5, 23, 59, 59, 999, 999)},
  };
  for (const auto &c : cases) {
    BlkSysTimeTag r{};
    // Filled with junk so that the zero expected below proves the conversion clears these words.
    std::fill(std::begin(r.reserved), std::end(r.reserved), 0xAAAA);
    ASSERT_EQ(QeTimeToSysTime(c.t, &r), QE_OK) << c.name;
    ExpectRecord(r, c.record, c.name);
    EXPECT_EQ(r.reserved[0], 0) << c.name;
    // The way back accepts years from 1900 on, so the 1601 row is converted in one direction only.
    if (c.record.year >= 1900) {
      u64 back = 0;
      ASSERT_EQ(QeSysTimeToQeTime(&r, &back), QE_OK) << c.name;
      EXPECT_EQ(back, c.t) << c.name;
    }
  }
}

TEST(QeTime, RefusesValuesOutsideTheRange) {
  BlkSysTimeTag r{};
  EXPECT_EQ(QeTimeToSysTime(1ull << 63, &r), QE_ERR_INVALID_DATA);
  // 2^62 microseconds are about 146,000 years, well past the 65535 a u16 year can hold.
  EXPECT_EQ(QeTimeToSysTime(1ull << 62, &r), QE_ERR_INVALID_DATA);  // the year does not fit 16 bits
  EXPECT_EQ(QeTimeToSysTime(0, nullptr), QE_ERR_INVALID_PARAM);
  u64 t = 1ull << 63;
  EXPECT_EQ(QeTimeToLocal(&t), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeTimeToGm(nullptr), QE_ERR_INVALID_PARAM);
}

TEST(QeTime, SecondSixtyFoldsIntoTheNextMinute) {
  BlkSysTimeTag r = Record(2016, 12, 31, 6, 23, 59, 60);
  u64 t = 0;
  // Second 60 is accepted and simply added up, so 23:59:60 equals 00:00:00 of the next day.
  ASSERT_EQ(QeSysTimeToQeTime(&r, &t), QE_OK);
  EXPECT_EQ(t, At(1483228800));  // 2017-01-01 00:00:00
}

TEST(QeTime, CheckValidatesRecords) {
  struct Case {
    const char *name;
    BlkSysTimeTag record;
    bool valid;
  };
  // Year 2000 is a leap year because 400 divides it; 1900 is not, as 100 divides it but 400 does
  // not. Several rows sit one step past a limit, such as hour 24 or second 61.
  const Case cases[] = {
      {"leap day 2024", Record(2024, 2, 29, 4, 0, 0, 0), true},
      {"leap day 2000", Record(2000, 2, 29, 2, 0, 0, 0), true},
      {"second 60", Record(2016, 12, 31, 6, 23, 59, 60), true},
      {"no leap day 2023", Record(2023, 2, 29, 3, 0, 0, 0), false},
      {"no leap day 1900", Record(1900, 2, 29, 4, 0, 0, 0), false},
      {"month 0", Record(2024, 0, 1, 1, 0, 0, 0), false},
      {"year 1899", Record(1899, 1, 1, 0, 0, 0, 0), false},
      {"day 31 of April", Record(2024, 4, 31, 0, 0, 0, 0), false},
      {"day of week 7", Record(2024, 4, 1, 7, 0, 0, 0), false},
      {"hour 24", Record(2024, 4, 1, 1, 24, 0, 0), false},
      {"second 61", Record(2024, 4, 1, 1, 0, 0, 61), false},
      {"millisecond 1000", Record(2024, 4, 1, 1, 0, 0, 0, 1000), false},
  };
  // The check answers with a pointer, and null means the record is invalid.
  for (const auto &c : cases) EXPECT_EQ(QeTimeCheck(&c.record) != nullptr, c.valid) << c.name;
  EXPECT_EQ(QeTimeCheck(nullptr), nullptr);
  u64 t = 0;
  // Index 3 is 29 February 2023, so the row order matters here. The converter refuses what the
  // check refuses.
  EXPECT_EQ(QeSysTimeToQeTime(&cases[3].record, &t), QE_ERR_INVALID_PARAM);
}

TEST(QeTime, CurrentTimeComesFromTheRuntimeClock) {
  FakeClock fake(1000, 1709647629042000);  // 2024-03-05 14:07:09.042 UTC
  // Declared after fake and so destroyed before it, which means the installed clock never outlives
  // the object behind it.
  qe::ScopedClock installed(fake);
  EXPECT_EQ(QeTime(), At(1709647629, 42000));
  BlkSysTimeTag r{};
  ASSERT_EQ(QeTimeGm(&r), QE_OK);
  ExpectRecord(r, Record(2024, 3, 5, 2, 14, 7, 9, 42), "now in UTC");
  // Set after the UTC check. Shanghai is 8 hours ahead, so 14:07:09 becomes 22:07:09 on the same
  // day.
  ScopedTimeZone zone("Asia/Shanghai");
  ASSERT_EQ(QeTimeLocal(&r), QE_OK);
  ExpectRecord(r, Record(2024, 3, 5, 2, 22, 7, 9, 42), "now in Shanghai");
  EXPECT_EQ(QeTimeGm(nullptr), QE_ERR_INVALID_PARAM);

  // One microsecond before 1601. The result stops at 0, where an unsigned conversion would wrap to
  // a huge time.
  fake.SetUnixMicroseconds(-11644473600000001);  // before 1601
  EXPECT_EQ(QeTime(), 0u);
}

struct ZoneCase {
  const char *name;
  const char *zone;
  // One instant written twice as a QeTime value: once in UTC and once as the wall clock of the
  // zone shows it.
  u64 utc;
  u64 local;
};

TEST(QeTime, ConvertsBetweenUtcAndLocalTime) {
  // Berlin appears in both seasons because its offset changes: 2 hours in July, 1 hour in January.
  // The last row is 15 January 3000, far beyond 32-bit time.
  const ZoneCase cases[] = {
      {"Shanghai", "Asia/Shanghai", At(1709647629, 42), At(1709647629 + 8 * 3600, 42)},
      {"Berlin summer", "Europe/Berlin", At(1719835200), At(1719835200 + 2 * 3600)},
      {"Berlin winter", "Europe/Berlin", At(1705320000), At(1705320000 + 3600)},
      {"Berlin, far future winter", "Europe/Berlin", At(32503680000 + 14 * 86400), At(32503680000 + 14 * 86400 + 3600)},
  };
  for (const auto &c : cases) {
    ScopedTimeZone zone(c.zone);
    // Converted in place to local time and then back, so the second call starts from the first
    // one's result.
    u64 t = c.utc;
    ASSERT_EQ(QeTimeToLocal(&t), QE_OK) << c.name;
    EXPECT_EQ(t, c.local) << c.name;
    ASSERT_EQ(QeTimeToGm(&t), QE_OK) << c.name;
    EXPECT_EQ(t, c.utc) << c.name;
  }
}

// Years outside 1971-2037 go through a year of the same calendar; winter dates have one offset in
// every year of these zones, so the answer is exact.
TEST(QeTime, ToGmHandlesYearsOutsideTheSafeRange) {
  // The offset is taken off the UTC column. For 2400, day 59 after 1 January is 29 February, which
  // works only if the substitute year is a leap year too.
  const ZoneCase cases[] = {
      {"1900 (not leap)", "Europe/Berlin", At(-2208988800 + 14 * 86400 + 43200 - 3600), At(-2208988800 + 14 * 86400 + 43200)},
      {"2100 (not leap)", "Asia/Shanghai", At(4102444800 + 40 * 86400 - 8 * 3600), At(4102444800 + 40 * 86400)},
      {"2400 (leap)", "Europe/Berlin", At(13569465600 + 59 * 86400 - 3600), At(13569465600 + 59 * 86400)},
      {"3000", "Asia/Shanghai", At(32503680000 - 8 * 3600), At(32503680000)},
  };
  for (const auto &c : cases) {
    ScopedTimeZone zone(c.zone);
    u64 t = c.local;
    ASSERT_EQ(QeTimeToGm(&t), QE_OK) << c.name;
    EXPECT_EQ(t, c.utc) << c.name;
  }
  ScopedTimeZone zone("Asia/Shanghai");
  u64 first = 0;  // 1601-01-01 00:00 local lies before the QeTime epoch in UTC
  // Shanghai midnight minus 8 hours would be negative, which a u64 cannot express, so the call
  // fails.
  EXPECT_EQ(QeTimeToGm(&first), QE_ERR_INVALID_DATA);
}

TEST(QeTime, SysTimeToLocalKeepsSubSeconds) {
  ScopedTimeZone zone("Asia/Shanghai");
  BlkSysTimeTag r = Record(2024, 12, 31, 2, 20, 0, 0, 5, 6);
  ASSERT_EQ(QeSysTimeToLocal(&r), QE_OK);
  // 20:00 plus 8 hours is 04:00 the next day, so day, month, year and weekday all have to carry
  // while 5 ms and 6 us stay.
  ExpectRecord(r, Record(2025, 1, 1, 3, 4, 0, 0, 5, 6), "over new year");
  BlkSysTimeTag bad = Record(2024, 13, 1, 0, 0, 0, 0);
  EXPECT_EQ(QeSysTimeToLocal(&bad), QE_ERR_INVALID_PARAM);
}

TEST(QeTime, CalendarHelpers) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so month 1 below is February.
  tm.tm_year = 2400 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  EXPECT_EQ(__timegm64(&tm), 13569465600 + 59 * 86400);
  tm.tm_mon = 13;  // carries into the next year
  tm.tm_mday = 1;
  // Month 13 is February 2401: the 366 days of 2400 plus the 31 of January.
  EXPECT_EQ(__timegm64(&tm), 13569465600 + 366 * 86400 + 31 * 86400);
  i64 s = -2208988800;  // 1900-01-01
  ASSERT_NE(__gmtime64_r(&s, &tm), nullptr);
  EXPECT_EQ(tm.tm_year, 0);
  EXPECT_EQ(tm.tm_wday, 1);
  i64 huge = INT64_MAX;
  // Such a year does not fit the int in tm_year, so the answer is null.
  EXPECT_EQ(__gmtime64_r(&huge, &tm), nullptr);

  for (i64 year : {1600, 1900, 1960, 2000, 2038, 2100, 2400, 10000}) {
    int safe = safe_year(year);
    EXPECT_GE(safe, 1971) << year;
    EXPECT_LE(safe, 2037) << year;
    // Same calendar: same weekday of 1 January and the same length.
    struct tm a {}, b {}, a2 {}, b2 {};
    a.tm_year = static_cast<int>(year - 1900);
    b.tm_year = safe - 1900;
    // Days count from 1; a zero left here would mean the last day of the previous month.
    a.tm_mday = b.tm_mday = a2.tm_mday = b2.tm_mday = 1;
    a2.tm_year = a.tm_year + 1;
    b2.tm_year = b.tm_year + 1;
    i64 da = __timegm64(&a) / 86400, db = __timegm64(&b) / 86400;
    // The remainder of a negative number is negative in C++, so 7 is added before the second
    // modulo. 1900-01-01 is day -25567, whose remainder -3 becomes 4.
    EXPECT_EQ(((da % 7) + 7) % 7, ((db % 7) + 7) % 7) << year;
    // The distance between two New Years is 365 or 366 days, so equal distances mean both years
    // are leap years or neither is.
    EXPECT_EQ(__timegm64(&a2) - __timegm64(&a), __timegm64(&b2) - __timegm64(&b)) << year;
  }
  // A year already inside the range is returned unchanged.
  EXPECT_EQ(safe_year(1999), 1999);
}

}  // namespace
