/*
 * Converts between microsecond counts since 1601 and broken-down records, in UTC and in local wall
 * time. A conversion splits its input into whole Unix seconds and a sub-second rest, sends only
 * the seconds through the calendar helpers and puts the rest back unchanged. New counts made by
 * conversion pass the range check in QeTimeOf, and new records pass RecordFromTm. Neither a count
 * nor a record says whether it is UTC or local, so callers must keep track of that themselves.
 */
#include <cstring>

#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/qe_time.h"

namespace {

constexpr u64 kMicro = 1000000;
constexpr i64 kEpochSeconds = static_cast<i64>(kQeTimeUnixEpoch / kMicro);
// Counts with this bit set are refused, which keeps the accepted ones inside the positive range of
// i64.
constexpr u64 kTopBit = 1ull << 63;
constexpr u16 kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeap(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Field checks of a record; QeTimeCheck asks for a year from 1900, records made from a QeTime may go
// back to its epoch year 1601.
bool FieldsValid(const BlkSysTimeTag &r, u32 minYear) {
  // The month has to be checked before it indexes kDaysInMonth below.
  if (r.year < minYear || r.month < 1 || r.month > 12 || r.dayOfWeek > 6) return false;
  u32 monthDays = kDaysInMonth[r.month - 1] + (r.month == 2 && IsLeap(r.year) ? 1 : 0);
  // Second 60 is accepted for leap seconds. February has 29 days in 2000 but 28 in 1900.
  return r.day >= 1 && r.day <= monthDays && r.hour < 24 && r.minute < 60 && r.second < 61 &&
         r.millisecond <= 999 && r.microsecond < 1000;
}

// Dividing the unsigned count rounds down even before 1970, so the rest t % kMicro is never
// negative: 11644473599500000 gives second -1 and a rest of 500000, half a second before 1970.
i64 SecondsOf(u64 t) { return static_cast<i64>(t / kMicro) - kEpochSeconds; }

// A QeTime from Unix seconds and a sub-second part; false when it would be negative or overflow.
bool QeTimeOf(i64 seconds, u64 subsecondUs, u64 *t) {
  i64 since1601 = seconds + kEpochSeconds;
  // Dividing the limit instead of multiplying the seconds keeps the test itself from overflowing.
  // subsecondUs has to be below one second. With a rest of 775807 the largest second is
  // 9223372036854; with 775808 it is one less.
  if (since1601 < 0 || static_cast<u64>(since1601) > (kTopBit - 1 - subsecondUs) / kMicro) return false;
  *t = static_cast<u64>(since1601) * kMicro + subsecondUs;
  return true;
}

bool RecordFromTm(const struct tm &tm, u64 subsecondUs, BlkSysTimeTag *r) {
  i64 year = static_cast<i64>(tm.tm_year) + 1900;
  // Tested before the cast, which would otherwise wrap the year into 16 bits.
  if (year < 0 || year > 0xFFFF) return false;
  std::memset(r, 0, sizeof *r);
  r->year = static_cast<u16>(year);
  r->month = static_cast<u16>(tm.tm_mon + 1);
  r->day = static_cast<u16>(tm.tm_mday);
  r->dayOfWeek = static_cast<u16>(tm.tm_wday);
  r->hour = static_cast<u16>(tm.tm_hour);
  r->minute = static_cast<u16>(tm.tm_min);
  r->second = static_cast<u16>(tm.tm_sec);
  // A rest of 123456 becomes 123 milliseconds and 456 microseconds.
  r->millisecond = static_cast<u16>(subsecondUs / 1000);
  r->microsecond = static_cast<u16>(subsecondUs % 1000);
  // The record is already filled when this check fails, so its content counts only after true.
  return FieldsValid(*r, 1601);
}

// Expects checked fields. Weekday and sub-second part are left out; callers carry the latter
// separately.
struct tm TmOf(const BlkSysTimeTag &r) {
  struct tm tm {};
  tm.tm_year = r.year - 1900;
  tm.tm_mon = r.month - 1;
  tm.tm_mday = r.day;
  tm.tm_hour = r.hour;
  tm.tm_min = r.minute;
  tm.tm_sec = r.second;
  return tm;
}

// Seconds between 1 January of two years: their difference in whole years of 365 or 366 days.
i64 YearsApart(i64 fromYear, i64 toYear) {
  struct tm from {}, to {};
  from.tm_year = static_cast<int>(fromYear - 1900);
  to.tm_year = static_cast<int>(toYear - 1900);
  // Day 0 would mean the last day of the month before; the zeroed tm_mon is already January.
  from.tm_mday = to.tm_mday = 1;
  return __timegm64(&to) - __timegm64(&from);
}

}  // namespace

QE_API u64 QeTime() {
  i64 us = qe::CurrentClock().UnixMicroseconds();
  // A clock set before 1601 answers 0, as the sum below would be negative.
  if (us < -static_cast<i64>(kQeTimeUnixEpoch)) return 0;
  return static_cast<u64>(static_cast<i64>(kQeTimeUnixEpoch) + us);
}

// Splits the count as it stands, without any zone shift, so a local count yields a local record.
// QeTimeLocal relies on this.
QE_API u32 QeTimeToSysTime(u64 t, BlkSysTimeTag *record) {
  if (record == nullptr) return QE_ERR_INVALID_PARAM;
  if (t & kTopBit) return QE_ERR_INVALID_DATA;
  i64 seconds = SecondsOf(t);
  struct tm tm {};
  if (__gmtime64_r(&seconds, &tm) == nullptr) return QE_ERR_INVALID_DATA;
  return RecordFromTm(tm, t % kMicro, record) ? QE_OK : QE_ERR_INVALID_DATA;
}

QE_API u32 QeTimeGm(BlkSysTimeTag *record) {
  if (record == nullptr) return QE_ERR_INVALID_PARAM;
  return QeTimeToSysTime(QeTime(), record);
}

QE_API u32 QeTimeLocal(BlkSysTimeTag *record) {
  if (record == nullptr) return QE_ERR_INVALID_PARAM;
  u64 t = QeTime();
  u32 rc = QeTimeToLocal(&t);
  return rc != QE_OK ? rc : QeTimeToSysTime(t, record);
}

QE_API u32 QeTimeToLocal(u64 *t) {
  if (t == nullptr) return QE_ERR_INVALID_PARAM;
  if (*t & kTopBit) return QE_ERR_INVALID_DATA;
  i64 seconds = SecondsOf(*t);
  struct tm local {};
  if (__localtime64_r(&seconds, &local) == nullptr) return QE_ERR_INVALID_DATA;
  // Reading the local fields back as if they were UTC shifts the count by the zone offset: at
  // UTC+8, 09:00 becomes 17:00, 28800 seconds more. *t keeps its old value on failure.
  return QeTimeOf(__timegm64(&local), *t % kMicro, t) ? QE_OK : QE_ERR_INVALID_DATA;
}

// Local wall time to UTC through mktime. Years outside 1971-2037 are converted in a year of the same
// calendar inside that range and moved back by whole years, so the system's time_t range never matters.
QE_API u32 QeTimeToGm(u64 *t) {
  if (t == nullptr) return QE_ERR_INVALID_PARAM;
  if (*t & kTopBit) return QE_ERR_INVALID_DATA;
  i64 seconds = SecondsOf(*t);
  struct tm tm {};
  if (__gmtime64_r(&seconds, &tm) == nullptr) return QE_ERR_INVALID_DATA;
  i64 year = static_cast<i64>(tm.tm_year) + 1900;
  // Month and day can stay as they are, because the substitute year has the same leap-ness.
  i64 safe = safe_year(year);
  tm.tm_year = static_cast<int>(safe - 1900);
  // Lets mktime decide whether daylight saving time applies. The 0 left by the UTC split would
  // declare every time to be standard time.
  tm.tm_isdst = -1;
  time_t utc = mktime(&tm);
  if (utc == static_cast<time_t>(-1)) return QE_ERR_INVALID_DATA;  // never a valid answer inside 1971-2037
  // The shift is negative when the real year lies before the substitute, and zero when they are
  // equal.
  i64 result = static_cast<i64>(utc) + YearsApart(safe, year);
  return QeTimeOf(result, *t % kMicro, t) ? QE_OK : QE_ERR_INVALID_DATA;
}

QE_API u32 QeSysTimeToLocal(BlkSysTimeTag *record) {
  if (record == nullptr || QeTimeCheck(record) == nullptr) return QE_ERR_INVALID_PARAM;
  struct tm utc = TmOf(*record);
  i64 seconds = __timegm64(&utc);
  struct tm local {};
  if (__localtime64_r(&seconds, &local) == nullptr) return QE_ERR_INVALID_DATA;
  u64 subsecond = static_cast<u64>(record->millisecond) * 1000 + record->microsecond;
  // A separate record keeps the caller's one unchanged when the conversion fails.
  BlkSysTimeTag converted{};
  if (!RecordFromTm(local, subsecond, &converted)) return QE_ERR_INVALID_DATA;
  *record = converted;
  return QE_OK;
}

// Takes the fields as UTC and applies no zone, so a local record gives a local count.
QE_API u32 QeSysTimeToQeTime(const BlkSysTimeTag *record, u64 *t) {
  if (record == nullptr || t == nullptr || QeTimeCheck(record) == nullptr) return QE_ERR_INVALID_PARAM;
  struct tm utc = TmOf(*record);
  u64 subsecond = static_cast<u64>(record->millisecond) * 1000 + record->microsecond;
  return QeTimeOf(__timegm64(&utc), subsecond, t) ? QE_OK : QE_ERR_INVALID_DATA;
}

// Answers the record itself, or NULL when it is missing or a field is out of range. The weekday is
// checked for its range only, not against the date.
QE_API const BlkSysTimeTag *QeTimeCheck(const BlkSysTimeTag *record) {
  return record != nullptr && FieldsValid(*record, 1900) ? record : nullptr;
}
