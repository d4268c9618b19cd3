#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/runtime/qe_text.h"

namespace {

TEST(Glob, Patterns) {
  struct Case {
    const char *pattern;
    const char *text;
    u32 ignoreCase;
    u32 match;
  };
  const Case cases[] = {
      {"*.cer", "a.CER", 1, 1},
      {"*.cer", "a.CER", 0, 0},
      {"*.cer", "a.cer", 0, 1},
      {"[^a-c]x", "dx", 0, 1},
      {"[^a-c]x", "bx", 0, 0},
      {"[c-a]", "b", 0, 1},  // a range may be written either way round
      {"[A-C]", "b", 1, 1},
      {"[A-C]", "b", 0, 0},
      {"[\\]]", "]", 0, 1},
      {"[\\A]", "a", 1, 0},  // an escaped character in a set is compared exactly
      {"[abc", "b", 0, 1},   // an unterminated set ends with the pattern
      {"a*", "a", 0, 1},
      {"a*", "abc", 0, 1},
      {"", "", 0, 1},
      {"", "a", 0, 0},
      {"?", "", 0, 0},
      {"??", "ab", 0, 1},
      {"a***", "a", 0, 1},
      {"***", "", 0, 1},
      {"*b", "", 0, 0},
      {"a*b*c", "axxbyyc", 0, 1},
      {"a*b*c", "axxbyy", 0, 0},
      {"*ab", "aab", 0, 1},
      {"\\*", "*", 0, 1},
      {"\\*", "x", 0, 0},
      {"a\\", "a\\", 0, 1},  // a trailing backslash is itself literal
      {"a?c", "abc", 0, 1},
      {"file[0-9].txt", "file7.txt", 0, 1},
      {"file[0-9].txt", "fileA.txt", 0, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(QeStrMatch(c.pattern, c.text, c.ignoreCase), c.match) << c.pattern << " ~ " << c.text;
  EXPECT_EQ(QeStrMatch(nullptr, "a", 0), 0u);
  EXPECT_EQ(QeStrMatch("a", nullptr, 0), 0u);
}

TEST(Glob, LengthsBoundPatternAndText) {
  EXPECT_EQ(QeStrMatchLen("abXX", 2, "abYY", 2, 0), 1u);
  EXPECT_EQ(QeStrMatchLen("a*", 2, "abc", 1, 0), 1u);
  EXPECT_EQ(QeStrMatchLen("[ab]", 3, "b", 1, 0), 1u);
}

TEST(Glob, ManyStarsStayFast) {
  std::string text(20000, 'a');
  // Backtracking from every star at every position would never finish on this input.
  EXPECT_EQ(QeStrMatch("*a*a*a*a*a*a*a*a*b", text.c_str(), 0), 0u);
  text += 'b';
  EXPECT_EQ(QeStrMatch("*a*a*a*a*a*a*a*a*b", text.c_str(), 0), 1u);
}

}  // namespace
