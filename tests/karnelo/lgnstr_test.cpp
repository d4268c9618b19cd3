/*
 * Exercises the string class: printf-style formatting, the refusal of a null format, trimming on
 * the right and the independence of copies. The trimming cases come from a table, the rest are
 * single tests.
 */
#include "karnelo/Bin/LGN30/lgnstr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(String, FormatReplacesContentAndGrowsForLongText) {
  LGN::CStringT s("old");
  s.Format("%s-%d", std::string(3000, 'a').c_str(), 42);
  EXPECT_EQ(s.GetLength(), 3003);
  // The 3000 letters and "-42" make 3003 characters, so position 2997 shows the last three letters
  // and the whole tail.
  EXPECT_EQ(std::string(s.GetString()).substr(2997), "aaa-42");
}

TEST(String, NullFormatIsInvalidArgument) {
  LGN::CStringT s;
  const char* format = nullptr;
  try {
    // A null format is what this test is about, so the warning about a format that is not a literal is off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    s.Format(format);
#pragma GCC diagnostic pop
    FAIL();
  } catch (const LGN::CLgnException& e) {
    EXPECT_EQ(e.GetCode(), Tokra::LGN_E_INVALIDARG);
  }
}

struct TrimCase {
  const char* in;
  const char* out;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class StringTrimRight : public ::testing::TestWithParam<TrimCase> {};

TEST_P(StringTrimRight, RemovesTrailingSpaceOnly) {
  LGN::CStringT s(GetParam().in);
  s.TrimRight();
  EXPECT_STREQ(s.GetString(), GetParam().out);
}

// Tabs and line breaks count as space too, leading and inner spaces stay, and a string of nothing
// but spaces becomes empty.
INSTANTIATE_TEST_SUITE_P(Cases, StringTrimRight,
                         ::testing::Values(TrimCase{"ABC   ", "ABC"}, TrimCase{"ABC \t\n\v\f\r", "ABC"},
                                           TrimCase{"  A B  ", "  A B"}, TrimCase{"     ", ""},
                                           TrimCase{"", ""}, TrimCase{"XYZ", "XYZ"}));

TEST(String, CopyIsIndependentAfterChange) {
  LGN::CStringT a("label");
  LGN::CStringT b = a;
  // The copy may share its text with a until now, so the append must not reach a.
  b.AppendFormat("%d", 7);
  EXPECT_TRUE(a == "label");
  EXPECT_TRUE(b == "label7");
}

}  // namespace
