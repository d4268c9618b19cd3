/*
 * Checks how a date and time is turned into text by a pattern, and that the result is returned by
 * the size query convention. A fixed sample time keeps the expected texts constant, and the hour
 * alone varies to reach both halves of the day.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/runtime/qe_result.h"
#include "common/runtime/qe_time.h"

namespace {

// Single-digit fields make padding visible, as in 3 against 03 or 42 against 042.
BlkSysTimeTag Sample(u16 hour) {
  BlkSysTimeTag r{};
  r.year = 2024;
  r.month = 3;
  r.day = 5;
  r.dayOfWeek = 2;
  r.hour = hour;
  r.minute = 7;
  r.second = 9;
  r.millisecond = 42;
  r.microsecond = 7;
  return r;
}

// The reported length includes the NUL.
std::string Format(const BlkSysTimeTag &r, const char *pattern) {
  char out[128];
  u32 len = sizeof out;
  EXPECT_EQ(QeSysTimeFormat(&r, pattern, out, &len), QE_OK) << (pattern ? pattern : "(null)");
  EXPECT_EQ(len, std::string(out).size() + 1);
  return out;
}

TEST(TimeFormat, Patterns) {
  // The longest token is taken first and the rest is copied as it stands: YYY is YY followed by a
  // literal Y, giving "24Y". Hours 0 and 12 both show as 12 on the 12-hour clock.
  struct Case {
    const char *pattern;
    u16 hour;
    const char *text;
  };
  const Case cases[] = {
      {nullptr, 14, "2024-03-05 14:07:09"},
      {"", 14, "2024-03-05 14:07:09"},
      {"YYYY-MM-DD HH:mm:ss.SSS", 14, "2024-03-05 14:07:09.042"},
      {"hh t", 14, "02 P"},
      {"hh tt", 9, "09 AM"},
      {"M/D", 14, "3/5"},
      {"Y", 14, "Y"},
      {"YY", 14, "24"},
      {"YYY", 14, "24Y"},
      {"YYYYY", 14, "2024Y"},
      {"SS|SSSS|uuu", 14, "SS|042S|007"},
      {"h", 0, "12"},
      {"h", 12, "12"},
      {"h", 13, "1"},
      {"H:m:s", 5, "5:7:9"},
      {"mmHH", 14, "0714"},
      {"DDMMYYYY", 14, "05032024"},
      {"%d%x 100%", 14, "%d%x 100%"},
  };
  for (const auto &c : cases) EXPECT_EQ(Format(Sample(c.hour), c.pattern), c.text) << (c.pattern ? c.pattern : "(null)");
}

TEST(TimeFormat, FollowsTheSizeQueryConvention) {
  BlkSysTimeTag r = Sample(14);
  u32 len = 0;
  EXPECT_EQ(QeSysTimeFormat(&r, "YYYY", nullptr, &len), QE_OK);
  EXPECT_EQ(len, 5u);
  char out[4] = "xx";
  len = sizeof out;
  EXPECT_EQ(QeSysTimeFormat(&r, "YYYY", out, &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(out, "xx");
  EXPECT_EQ(QeSysTimeFormat(&r, "YYYY", out, nullptr), QE_ERR_INVALID_PARAM);
  // The pattern uses just the year, yet a bad month is still refused.
  r.month = 13;
  EXPECT_EQ(QeSysTimeFormat(&r, "YYYY", out, &len), QE_ERR_INVALID_PARAM);
}

}  // namespace
