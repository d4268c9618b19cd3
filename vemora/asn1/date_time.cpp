/*
 * Checks and stores calendar dates and times, and derives the weekday and the day of the year from
 * a date. DateTime accepts a date or a time whole or not at all, so its derived fields stay in
 * step with the date. toCalendarDate hands the date to CalendarDate, which has a narrower year
 * range and produces the 8-byte form.
 */
#include "vemora/asn1/date_time.h"

#include <initializer_list>

namespace vemora {
namespace {

int monthLength(int year, int month) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; isValidDate tests that before calling.
  return month == 2 && DateTime::isLeapYear(year) ? 29 : lengths[month - 1];
}

}  // namespace

bool DateTime::isLeapYear(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

bool DateTime::isValidDate(int year, int month, int day) {
  return year > 0 && day > 0 && month >= 1 && month <= 12 && day <= monthLength(year, month);
}

bool DateTime::isValidTime(int hour, int minute, int second) {
  // The casts turn negative values into huge ones, so one comparison covers both ends.
  return static_cast<unsigned>(hour) < 24 && static_cast<unsigned>(minute) < 60 && static_cast<unsigned>(second) < 60;
}

int DateTime::dayOfYear(int year, int month, int day) {
  if (!isValidDate(year, month, day)) return 0;
  int n = day;
  // For 2024-03-01 this adds 31 and 29 to 1, giving 61.
  for (int m = 1; m < month; ++m) n += monthLength(year, m);
  return n;
}

int DateTime::dayOfWeek(int year, int month, int day) {
  if (!isValidDate(year, month, day)) return 0;
  // Zeller's congruence: January and February count as months 13 and 14 of the year before.
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  int k = year % 100, j = year / 100;
  int h = (day + 13 * (month + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;  // 0 Saturday
  // Moves Zeller's 0 for Saturday to 0 for Sunday. For 2024-03-01, k is 24, j is 20 and the sum is
  // 146, so h is 6 and the result 5, a Friday.
  return (h + 6) % 7;
}

bool DateTime::assignDate(int year, int month, int day) {
  if (!isValidDate(year, month, day)) return false;
  year_ = year;
  month_ = month;
  day_ = day;
  dayOfYear_ = dayOfYear(year, month, day);
  weekday_ = dayOfWeek(year, month, day);
  return true;
}

bool DateTime::assignTime(int hour, int minute, int second) {
  if (!isValidTime(hour, minute, second)) return false;
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  return true;
}

// A DateTime that was never assigned holds the year 1900, below the range, so out keeps its value.
void DateTime::toCalendarDate(CalendarDate &out) const { out.setDate(year_, month_, day_); }

bool DateTime::operator>(const DateTime &other) const {
  // Listed from the most significant field down, so the first difference decides; equal times give
  // false.
  const int mine[] = {year_, month_, day_, hour_, minute_, second_};
  const int theirs[] = {other.year_, other.month_, other.day_, other.hour_, other.minute_, other.second_};
  for (int i = 0; i < 6; ++i)
    if (mine[i] != theirs[i]) return mine[i] > theirs[i];
  return false;
}

bool CalendarDate::inRange(long long year, int month, int day) {
  return year >= 1901 && year <= 9998 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool CalendarDate::setDate(int year, int month, int day) {
  if (!inRange(year, month, day)) return false;
  year_ = year;
  month_ = static_cast<u16>(month);
  day_ = static_cast<u16>(day);
  return true;
}

ByteString CalendarDate::data() const {
  ByteString out;
  if (!inRange(year_, month_, day_)) return out;
  u32 year = static_cast<u32>(year_);
  // 2024-03-01 comes out as E8 07 00 00 03 00 01 00.
  for (int i = 0; i < 4; ++i) out.append(static_cast<u8>(year >> (8 * i)));
  for (u16 v : {month_, day_}) {
    out.append(static_cast<u8>(v));
    out.append(static_cast<u8>(v >> 8));
  }
  return out;
}

}  // namespace vemora
