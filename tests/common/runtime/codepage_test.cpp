/*
 * Checks text conversion between wide characters, UTF-8, GB18030 and CP950, and the iconv wrapper
 * beside it. The Qe calls take a length that goes in as the buffer size and comes back as the size
 * used, terminator included; with a null buffer they report the room to reserve. For the wide
 * conversions that is an upper estimate, so the tests ask first and then convert.
 */
#include "common/runtime/qe_codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"

namespace {

// "中文标签" (Chinese label) in each encoding.
const wchar_t kWide[] = L"\x4E2D\x6587\x6807\x7B7E";
const char kUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xA0\x87\xE7\xAD\xBE";
const char kGb18030[] = "\xD6\xD0\xCE\xC4\xB1\xEA\xC7\xA9";

TEST(CodePage, WideToMultiByte) {
  struct Case {
    u32 codePage;
    const char *expected;
  };
  // Code page 0 behaves as UTF-8.
  const Case cases[] = {{54936, kGb18030}, {65001, kUtf8}, {0, kUtf8}};
  for (const auto &c : cases) {
    u32 len = 0;
    ASSERT_EQ(QeWideCharToMultiByte(kWide, c.codePage, nullptr, &len), QE_OK);
    // The query gives an estimate of four bytes a character plus four, here 20. The real call then
    // lowers it to 9 for GB18030 or 13 for UTF-8.
    EXPECT_EQ(len, 4u * 4 + 4) << c.codePage;
    std::vector<char> out(len);
    ASSERT_EQ(QeWideCharToMultiByte(kWide, c.codePage, out.data(), &len), QE_OK) << c.codePage;
    EXPECT_EQ(len, std::strlen(c.expected) + 1) << c.codePage;
    EXPECT_STREQ(out.data(), c.expected) << c.codePage;
  }
}

TEST(CodePage, MultiByteToWide) {
  for (auto [codePage, text] : {std::pair<u32, const char *>{54936, kGb18030}, {65001, kUtf8}}) {
    u32 chars = 0;
    ASSERT_EQ(QeMultiByteToWideChar(text, codePage, nullptr, &chars), QE_OK);
    // The estimate here is one wide character per input byte plus the terminator, 13 for UTF-8,
    // while the conversion needs 5.
    EXPECT_EQ(chars, std::strlen(text) + 1);
    std::vector<wchar_t> out(chars);
    ASSERT_EQ(QeMultiByteToWideChar(text, codePage, out.data(), &chars), QE_OK);
    EXPECT_EQ(chars, 5u);
    EXPECT_EQ(std::wstring(out.data()), kWide);
  }
}

TEST(CodePage, MultiByteRoundTrips) {
  char gb[64];
  u32 len = sizeof gb;
  ASSERT_EQ(QeMultiByteToMultiByte(kUtf8, 65001, 54936, gb, &len), QE_OK);
  EXPECT_STREQ(gb, kGb18030);
  EXPECT_EQ(len, std::strlen(kGb18030) + 1);
  char utf8[64];
  len = sizeof utf8;
  ASSERT_EQ(QeMultiByteToMultiByte(gb, 54936, 0, utf8, &len), QE_OK);
  EXPECT_STREQ(utf8, kUtf8);

  // The same code page is a plain copy under the size-query convention.
  len = 0;
  EXPECT_EQ(QeMultiByteToMultiByte(kUtf8, 65001, 65001, nullptr, &len), QE_OK);
  // Without a conversion the query is exact.
  EXPECT_EQ(len, std::strlen(kUtf8) + 1);
  len = 3;
  // 0 and 65001 name the same code page, so this takes the copy path as well and must still
  // respect the 3-byte buffer.
  EXPECT_EQ(QeMultiByteToMultiByte(kUtf8, 0, 65001, utf8, &len), QE_ERR_BUFFER_TOO_SMALL);

  // Traditional Chinese through CP950: "中文" is A4A4 A4E5.
  char big5[16];
  len = sizeof big5;
  ASSERT_EQ(QeMultiByteToMultiByte("\xE4\xB8\xAD\xE6\x96\x87", 65001, 950, big5, &len), QE_OK);
  EXPECT_STREQ(big5, "\xA4\xA4\xA4\xE5");
}

TEST(CodePage, Errors) {
  char out[64];
  u32 len = sizeof out;
  EXPECT_EQ(QeMultiByteToWideChar("abc", 936, nullptr, &len), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeWideCharToMultiByte(L"", 65001, out, &len), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeWideCharToMultiByte(kWide, 65001, out, nullptr), QE_ERR_INVALID_PARAM);

  len = 5;  // too small: the estimate comes back, no half text stays behind
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(QeWideCharToMultiByte(kWide, 65001, out, &len), QE_ERR_BUFFER_TOO_SMALL);
  // Four characters times four plus four, the same estimate as the size query.
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(out[0], '\0');

  wchar_t wide[8];
  len = 8;
  // Two bytes of a three-byte character.
  EXPECT_EQ(QeMultiByteToWideChar("\xE4\xB8", 65001, wide, &len), QE_ERR_INVALID_DATA);  // cut sequence
  len = 8;
  EXPECT_EQ(QeMultiByteToWideChar("\xFF\xFE", 65001, wide, &len), QE_ERR_INVALID_DATA);
  len = sizeof out;
  // A single element holds this character because wchar_t has 32 bits on Linux.
  const wchar_t unencodable[] = {0x1F600, 0};  // not in CP950
  EXPECT_EQ(QeWideCharToMultiByte(unencodable, 950, out, &len), QE_ERR_INVALID_DATA);
}

TEST(CodePage, IconvConvert) {
  char out[32] = {};
  // sizeof counts the terminator, so it is converted too and the output ends properly.
  EXPECT_EQ(iconv_convert("UTF-8", "GB18030", kUtf8, static_cast<u32>(sizeof kUtf8), out, sizeof out), QE_OK);
  EXPECT_STREQ(out, kGb18030);
  // Four bytes have room for two of the four characters.
  EXPECT_EQ(iconv_convert("UTF-8", "GB18030", kUtf8, static_cast<u32>(sizeof kUtf8), out, 4), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(iconv_convert("UTF-8", "UTF-32LE", "\xC3", 1, out, sizeof out), QE_ERR_INVALID_DATA);
  EXPECT_EQ(iconv_convert("NO-SUCH-CODE", "UTF-8", "a", 1, out, sizeof out), QE_ERR_INVALID_PARAM);
  std::string big(10000, 'a');
  std::vector<char> wide(big.size() * 4);
  EXPECT_EQ(iconv_convert("UTF-8", "UTF-32LE", big.data(), static_cast<u32>(big.size()), wide.data(),
                          static_cast<u32>(wide.size())),
            QE_OK);
  // The low byte of the last character, which shows that the long input was converted to its end.
  EXPECT_EQ(wide[4 * 9999], 'a');
}

}  // namespace
