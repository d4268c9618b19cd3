#include "platform/text/shown_in_log.h"

#include <gtest/gtest.h>

#include <string>

namespace talv::text {
namespace {

// Every escape in a shown text stands for one byte of the outside text: a text that holds a backslash can never
// read as one that held a line break, and no byte starts a line or reorders it.
TEST(ShownInLogTest, EveryEscapeStandsForOneByte) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text 1.0", "plain text 1.0"},
      {"a\nb", "a\\x0Ab"},
      {"a\\x0Ab", "a\\x5Cx0Ab"},
      {"C:\\tools\\", "C:\\x5Ctools\\x5C"},
      {std::string("\0\x1B[2J\x7F", 6), "\\x00\\x1B[2J\\x7F"},
      {"\xC2\x85\xE2\x80\xAE", "\\xC2\\x85\\xE2\\x80\\xAE"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownInLog(c.text, 100), c.shown) << c.shown;
}

TEST(ShownInLogTest, CutAfterTheLongest) {
  EXPECT_EQ(ShownInLog("abcdef", 3), "abc...");
  EXPECT_EQ(ShownInLog("\\\\\\\\", 2), "\\x5C\\x5C...");
  EXPECT_EQ(ShownInLog("abc", 3), "abc");
}

}  // namespace
}  // namespace talv::text
