/*
 * Checks the pin window's placement and the markup of its notice text against fixed values.
 */
#include "vemora/ui/pin_window_layout.h"

#include <gtest/gtest.h>

namespace vemora {
namespace {

size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PinWindowLayout, WindowIsCentredOverTheMainWindow) {
  // Half the spare room goes before the window: 100 + (800 - 400) / 2 and 100 + (600 - 200) / 2
  // both give 300.
  WindowFrame origin = centredOver({100, 100, 800, 600}, 400, 200);
  EXPECT_EQ(300, origin.x);
  EXPECT_EQ(300, origin.y);
}

TEST(PinWindowLayout, OnlyTheBulletsAreBoldAndLarger) {
  std::string markup = noticeMarkup("A <b> & c\r\n•one\r\n•two");
  EXPECT_EQ(2u, occurrences(markup, "<span weight=\"bold\" size=\"13824\">•</span>"));
  // Equal to the count of bold spans, so no bullet stands outside one.
  EXPECT_EQ(2u, occurrences(markup, "•"));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(0u, markup.rfind("<span size=\"12800\" foreground=\"black\">A &lt;b&gt; &amp; c\n", 0));
  EXPECT_EQ(std::string::npos, markup.find('\r'));
}

}  // namespace
}  // namespace vemora
