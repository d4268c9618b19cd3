/*
 * Pins down the conversions between hex text and bytes, in narrow and wide forms, by comparing
 * return values, reported lengths and output bytes with fixed expectations. The legacy calls
 * return a count and accept malformed digits, while the newer ones return a result code and pass
 * the length through a pointer: capacity goes in, the size needed or produced comes out. Passing a
 * null buffer to those asks for the size alone.
 */
#include "common/runtime/qe_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"

namespace {

TEST(Hex, LegacyForms) {
  u8 out[8] = {};
  // An odd last digit fills the high half of its byte, so "ABC" gives AB C0 and not 0A BC.
  EXPECT_EQ(QeAsc2Hex("ABC", out), 2u);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xC0);
  EXPECT_EQ(QeAsc2Hex("0g1f", out), 2u);  // a non-hex character counts as 0
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x1F);
  EXPECT_EQ(QeAsc2Hex("", out), 0u);

  char text[16];
  const u8 bytes[] = {0x00, 0x00, 0x01, 0x0A};
  QeHex2Asc(bytes, 4, text);
  EXPECT_STREQ(text, "0000010A");
  // Whole zero bytes are dropped, not single digits: 00 00 01 0A keeps the 0 of 01 and returns 4
  // characters.
  EXPECT_EQ(QeHex2AscNoZeroLeading(bytes, 4, text), 4u);
  EXPECT_STREQ(text, "010A");
  EXPECT_EQ(QeHex2AscNoZeroLeading(bytes, 2, text), 0u);
  EXPECT_STREQ(text, "");
}

TEST(Hex, AscToHexFollowsTheConvention) {
  struct Case {
    const char *name;
    const char *text;
    u32 len;
    bool nullOut;
    u32 capacity;
    u32 rc;
    u32 outLen;
  };
  // Length 0xFFFFFFFF means up to the terminator. A rejected zero length leaves the caller's 8
  // untouched, whereas "0a1z" reports the one byte converted before the bad pair.
  const Case cases[] = {
      {"size query", "0a1B", 0xFFFFFFFF, true, 0, QE_OK, 2},
      {"exact", "0a1B", 0xFFFFFFFF, false, 2, QE_OK, 2},
      {"short", "0a1B", 0xFFFFFFFF, false, 1, QE_ERR_BUFFER_TOO_SMALL, 2},
      {"odd length before the buffer", "0a1", 0xFFFFFFFF, true, 0, QE_ERR_INVALID_DATA, 0},
      {"explicit length", "0a1Bzz", 4, false, 8, QE_OK, 2},
      {"non-hex reports what was converted", "0a1z", 4, false, 8, QE_ERR_INVALID_DATA, 1},
      {"zero length", "0a", 0, false, 8, QE_ERR_INVALID_PARAM, 8},
  };
  for (const auto &c : cases) {
    u8 out[8] = {};
    u32 len = c.capacity;
    EXPECT_EQ(QeAscToHexA(c.text, c.len, c.nullOut ? nullptr : out, &len), c.rc) << c.name;
    EXPECT_EQ(len, c.outLen) << c.name;
    if (c.rc == QE_OK && !c.nullOut) {
      EXPECT_EQ(out[0], 0x0A) << c.name;
      EXPECT_EQ(out[1], 0x1B) << c.name;
    }
  }
  u8 out[2];
  u32 len = 2;
  EXPECT_EQ(QeAscToHexW(L"fF00", 0xFFFFFFFF, out, &len), QE_OK);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(QeAscToHexA(nullptr, 2, out, &len), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeAscToHexA("00", 2, out, nullptr), QE_ERR_INVALID_PARAM);
}

TEST(Hex, HexToAscFollowsTheConvention) {
  const u8 bytes[] = {0xDE, 0xAD, 0x01};
  u32 len = 0;
  EXPECT_EQ(QeHexToAscA(bytes, 3, nullptr, &len), QE_OK);
  EXPECT_EQ(len, 7u);
  char text[7] = "xxxxx";
  // Six characters hold the digits but not the terminator, so 7 is required; the x's prove nothing
  // was written.
  len = 6;
  EXPECT_EQ(QeHexToAscA(bytes, 3, text, &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 7u);
  EXPECT_STREQ(text, "xxxxx");
  char full[7];
  // Here len still holds the 7 reported by the failed call, which now serves as the capacity.
  EXPECT_EQ(QeHexToAscA(bytes, 3, full, &len), QE_OK);
  EXPECT_STREQ(full, "DEAD01");
  wchar_t wide[7];
  len = 7;
  EXPECT_EQ(QeHexToAscW(bytes, 3, wide, &len), QE_OK);
  EXPECT_EQ(std::wstring(wide), L"DEAD01");
  EXPECT_EQ(QeHexToAscA(bytes, 0, full, &len), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeHexToAscA(bytes, 0x80000000u, nullptr, &len), QE_ERR_INVALID_PARAM);  // 2 x len + 1 overflows
}

TEST(Hex, IsHexString) {
  struct Case {
    const char *text;
    int len;
    u32 yes;
  };
  // Length -1 reads to the terminator, and an empty string then passes, yet an explicit 0 fails.
  // With length 2, "12x4" passes because the x is never reached.
  const Case cases[] = {{"0123abcDEF", -1, 1}, {"", -1, 1},   {"12x4", -1, 0}, {"12x4", 2, 1},
                        {"12", 0, 0},          {nullptr, -1, 0}, {"12", -2, 0}};
  for (const auto &c : cases) EXPECT_EQ(QeIsHexrStringA(c.text, c.len), c.yes) << (c.text ? c.text : "NULL") << c.len;
  EXPECT_EQ(QeIsHexStringW(L"aB", -1), 1u);
  EXPECT_EQ(QeIsHexStringW(L"\x4E2D", -1), 0u);
}

}  // namespace
