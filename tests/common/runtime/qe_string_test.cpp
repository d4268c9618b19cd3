/*
 * Tests bounded string helpers in their char and wchar_t forms. Sizes are given in characters and
 * include the terminator, and a result of 1 means that the whole text fitted. A cut text is still
 * terminated, so callers learn of the loss from the return value alone. Null input is refused by
 * the copying functions but counts as an empty string when comparing or measuring.
 */
#include "common/runtime/qe_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/runtime/qe_result.h"

namespace {

TEST(QeString, CopyTruncatesAndAlwaysTerminates) {
  struct Case {
    const char *src;
    // The capacity told to the function, which is smaller than the real array so that a cut can be
    // provoked.
    u64 size;
    u32 ok;
    const char *text;
  };
  const Case cases[] = {
      {"abc", 4, 1, "abc"}, {"abcd", 4, 0, "abc"}, {"", 1, 1, ""}, {"abc", 1, 0, ""},
  };
  for (const auto &c : cases) {
    char dst[8];
    // Without this fill a missing terminator could be hidden by a zero that happened to be there.
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(QeStrCopy(dst, c.size, c.src), c.ok) << c.src << "/" << c.size;
    EXPECT_STREQ(dst, c.text);
  }
  char dst[4] = "zz";
  EXPECT_EQ(QeStrCopy(dst, 0, "a"), 0u);
  EXPECT_EQ(QeStrCopy(nullptr, 4, "a"), 0u);
  EXPECT_EQ(QeStrCopy(dst, 4, nullptr), 0u);
  // Size 0 and null arguments are refused before anything is written, so the old text survives.
  EXPECT_STREQ(dst, "zz");

  wchar_t wide[4];
  EXPECT_EQ(QeWcsCopy(wide, 4, L"wxyz"), 0u);
  EXPECT_EQ(std::wstring(wide), L"wxy");
}

TEST(QeString, CatAppendsWithinTheBuffer) {
  struct Case {
    const char *name;
    const char *start;
    const char *src;
    u64 size;
    u32 ok;
    const char *text;
  };
  // The size covers the text already there: with 6, "ab" leaves room for three more characters and
  // the terminator, so "cdefgh" is cut to "cde". Adding nothing to a full buffer succeeds because
  // nothing is lost.
  const Case cases[] = {
      {"fits", "ab", "cd", 8, 1, "abcd"},
      {"cut", "ab", "cdefgh", 6, 0, "abcde"},
      {"buffer already full", "abcde", "x", 6, 0, "abcde"},
      {"empty source into a full buffer", "abcde", "", 6, 1, "abcde"},
      {"zero size", "ab", "c", 0, 0, "ab"},
  };
  for (const auto &c : cases) {
    char dst[16] = {};
    std::strcpy(dst, c.start);
    EXPECT_EQ(QeStrCat(dst, c.size, c.src), c.ok) << c.name;
    EXPECT_STREQ(dst, c.text) << c.name;
  }
  // A buffer without a terminator inside its size is full; nothing is read or written past it.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // The search for the end must stop at the size, since this array has no terminator to find.
  EXPECT_EQ(QeStrCat(unterminated, 4, "x"), 0u);
  EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);

  wchar_t wide[6] = L"ab";
  EXPECT_EQ(QeWcsCat(wide, 6, L"cde"), 1u);
  EXPECT_EQ(std::wstring(wide), L"abcde");
}

TEST(QeString, PrintfReportsTruncation) {
  char dst[8];
  EXPECT_EQ(QeStrPrintf(dst, sizeof dst, "%s-%d", "ab", 12), 1u);
  EXPECT_STREQ(dst, "ab-12");
  // Eight digits plus the terminator need 9 bytes; with 8, seven digits remain.
  EXPECT_EQ(QeStrPrintf(dst, sizeof dst, "%08X", 0xABCDEF12u), 0u);
  EXPECT_STREQ(dst, "ABCDEF1");
  EXPECT_EQ(QeStrPrintf(dst, 0, "x"), 0u);

  wchar_t wide[8];
  EXPECT_EQ(QeWcsPrintf(wide, 8, L"%ls=%d", L"\x4E2D", 7), 1u);
  EXPECT_EQ(std::wstring(wide), L"\x4E2D=7");
  EXPECT_EQ(QeWcsPrintf(wide, 4, L"%d", 123456), 0u);
  // Checks termination and not the text, because the standard wide formatter does not promise
  // which characters it leaves after an overflow.
  EXPECT_LT(std::wcslen(wide), 4u);
}

TEST(QeString, ComparesWithNullAsEmpty) {
  EXPECT_EQ(QeStrCmp(nullptr, ""), 0);
  EXPECT_LT(QeStrCmp(nullptr, "a"), 0);
  EXPECT_EQ(QeStrICmp("AbC", "aBc"), 0);
  EXPECT_GT(QeWcsCmp(L"b", nullptr), 0);
  EXPECT_EQ(QeWcsICmp(L"ABC", L"abc"), 0);
}

TEST(QeString, CaseConversionStopsAtMax) {
  char s[] = "abcdef";
  EXPECT_EQ(QeStrUpper(s, 3), s);
  EXPECT_STREQ(s, "ABCdef");
  // A limit beyond the end is harmless, as conversion stops at the terminator.
  EXPECT_STREQ(QeStrLower(s, 100), "abcdef");
  EXPECT_EQ(QeStrUpper(nullptr, 3), nullptr);
  wchar_t w[] = L"Ab";
  EXPECT_EQ(std::wstring(QeWcsUpper(w, 0)), L"Ab");
  EXPECT_EQ(std::wstring(QeWcsLower(w, 2)), L"ab");
}

TEST(QeString, TokenizesReentrantly) {
  char text[] = "a,b,,c";
  char *save = nullptr;
  std::string seen;
  // The text is passed once; later calls pass null and continue from save. The position lives with
  // the caller, so separate scans do not disturb one another.
  for (char *t = QeStrTok(text, ",", &save); t != nullptr; t = QeStrTok(nullptr, ",", &save)) seen += t;
  EXPECT_EQ(seen, "abc");
  char *nothing = nullptr;
  // With neither text nor a saved position there is nothing to scan.
  EXPECT_EQ(QeStrTok(nullptr, ",", &nothing), nullptr);
  EXPECT_EQ(QeStrTok(text, nullptr, &save), nullptr);
}

TEST(QeString, Lengths) {
  EXPECT_EQ(QeStrlen(nullptr), 0u);
  EXPECT_EQ(QeStrlen("abc"), 3u);
  EXPECT_EQ(QeWcslen(L"ab"), 2u);
  EXPECT_EQ(QeStrnlen("abcdef", 4), 4u);
  EXPECT_EQ(QeStrnlen("ab", 0), 0u);
  EXPECT_EQ(QeWcsnlen(nullptr, 4), 0u);
}

TEST(QeString, ReplaceCharTurnsSeparatorsIntoA) {
  char out[16];
  // Takes no size, so out must have room for the input and its terminator.
  QeStringReplaceChar("a/b\\c", out);
  EXPECT_STREQ(out, "aAbAc");

  EXPECT_EQ(QeStringReplaceCharBounded("/x/", out, 4), QE_OK);
  EXPECT_STREQ(out, "AxA");
  // Four characters and a terminator need 5. Unlike the copies above, a failure here empties the
  // output instead of keeping the part that fits.
  EXPECT_EQ(QeStringReplaceCharBounded("/x/y", out, 4), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(QeStringReplaceCharBounded(nullptr, out, 4), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeStringReplaceCharBounded("a", out, 0), QE_ERR_INVALID_PARAM);
}

}  // namespace
