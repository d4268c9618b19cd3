// QeTime (microseconds since 1601-01-01 00:00 UTC), broken-down time records, 64-bit-safe calendar
// helpers, the record formatter and a stopwatch. The current time comes from the runtime's clock.
#pragma once

#include <ctime>

#include "common/runtime/qe_types.h"

// Microseconds between 1601-01-01 and 1970-01-01.
constexpr u64 kQeTimeUnixEpoch = 11644473600000000ull;

struct BlkSysTimeTag {
  u16 year;  // full year
  u16 month;      // 1-12
  u16 day;        // 1-31
  u16 dayOfWeek;  // 0-6, 0 = Sunday
  u16 hour;
  u16 minute;
  u16 second;  // 0-60
  u16 millisecond;
  u16 microsecond;
  u16 reserved[4];  // cleared by every conversion that writes the record
};

struct BlkTimingTag {
  u8 tag[4];  // "EMIT"
  u64 startUs;
  u64 lastLapUs;  // 0 = no lap yet
};

QE_API u64 QeTime();
QE_API u32 QeTimeGm(BlkSysTimeTag *record);
QE_API u32 QeTimeLocal(BlkSysTimeTag *record);
QE_API u32 QeTimeToSysTime(u64 t, BlkSysTimeTag *record);
QE_API u32 QeTimeToLocal(u64 *t);
QE_API u32 QeTimeToGm(u64 *t);
QE_API u32 QeSysTimeToLocal(BlkSysTimeTag *record);
QE_API u32 QeSysTimeToQeTime(const BlkSysTimeTag *record, u64 *t);
QE_API const BlkSysTimeTag *QeTimeCheck(const BlkSysTimeTag *record);
QE_API u32 QeSysTimeFormat(const BlkSysTimeTag *record, const char *pattern, char *out, u32 *outLen);

// gmtime, localtime and timegm over signed 64-bit seconds; NULL when the year does not fit a struct tm.
QE_API struct tm *__gmtime64_r(const i64 *t, struct tm *out);
QE_API struct tm *__localtime64_r(const i64 *t, struct tm *out);
QE_API i64 __timegm64(const struct tm *date);
// A year inside 1971-2037 with the same calendar as year (leap-ness and weekday of 1 January).
QE_API int safe_year(i64 year);

QE_API BlkTimingTag *QeTimingStart();
QE_API u32 QeTiming(BlkTimingTag *t);
QE_API u32 QeTimingEnd(BlkTimingTag **t, u32 *lapUs);
QE_API void QeTimingDestroy(BlkTimingTag **t);
