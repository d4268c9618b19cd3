// A calendar date with a time of day (no time zone; values from certificates are UTC), and a date alone
// with its fixed 8-byte form.
#pragma once

#include "vemora/foundation/byte_string.h"

namespace vemora {

class CalendarDate;

class DateTime {
 public:
  static bool isLeapYear(int year);
  static bool isValidDate(int year, int month, int day);
  static bool isValidTime(int hour, int minute, int second);
  // 0 for an invalid date.
  static int dayOfYear(int year, int month, int day);
  // 0 Sunday .. 6 Saturday; 0 for an invalid date.
  static int dayOfWeek(int year, int month, int day);

  // Each stores only a valid value and answers whether it did.
  bool assignDate(int year, int month, int day);
  bool assignTime(int hour, int minute, int second);

  int year() const { return year_; }
  int month() const { return month_; }
  int day() const { return day_; }
  int hour() const { return hour_; }
  int minute() const { return minute_; }
  int second() const { return second_; }
  int getDayOfWeek() const { return weekday_; }
  int getDayOfYear() const { return dayOfYear_; }
  // Writes the date when it lies in CalendarDate's range; leaves out as it was otherwise.
  void toCalendarDate(CalendarDate &out) const;
  // True only when this time is later than other.
  bool operator>(const DateTime &other) const;

 private:
  int year_ = 1900, month_ = 1, day_ = 1;
  int dayOfYear_ = 1, weekday_ = 1;  // 1900-01-01 was a Monday
  int hour_ = 0, minute_ = 0, second_ = 0;
};

class CalendarDate {
 public:
  // 1901..9998, 1..12, 1..31 (the month's length is not considered).
  bool setDate(int year, int month, int day);
  // Year as 4 bytes, month and day as 2 bytes each, least significant first; empty outside the range.
  ByteString data() const;
  int year() const { return static_cast<int>(year_); }
  int month() const { return month_; }
  int day() const { return day_; }

 private:
  static bool inRange(long long year, int month, int day);
  long long year_ = 0;
  u16 month_ = 0, day_ = 0;
};

}  // namespace vemora
