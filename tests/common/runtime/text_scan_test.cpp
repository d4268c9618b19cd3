/*
 * Checks the helpers that scan text and look up tables: trimming, searching, measuring a line,
 * reading ids from a device name, and mapping between ids, names and values. The tests mostly fix
 * what each helper answers at the edges, where nothing is found or the input is blank, null or cut
 * short.
 */
#include "common/runtime/qe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextScan, TrimFindAndLineLength) {
  const char *s = " \t\r\nabc";
  EXPECT_EQ(QeStrTrimLeftA(s), s + 4);
  const char *blank = "  ";
  // Text made up of blanks gives a pointer to its NUL, not a null pointer.
  EXPECT_EQ(*QeStrTrimLeftA(blank), '\0');
  const char *high = "\xE4\xB8\xAD!";  // bytes of 0x80-0xFF are skipped like blanks
  EXPECT_EQ(QeStrTrimLeftA(high), high + 3);
  EXPECT_EQ(QeStrTrimLeftA(nullptr), nullptr);
  const wchar_t *wide = L" \x4E2D";
  EXPECT_EQ(QeStrTrimLeftW(wide), wide + 1);

  const char *path = "a/b\\c";
  EXPECT_EQ(QeStrFindOneOfCharA(path, "\\/"), path + 1);
  EXPECT_EQ(QeStrFindOneOfCharA(path, ""), nullptr);
  EXPECT_EQ(QeStrFindOneOfCharA(path, "xyz"), nullptr);
  const wchar_t *wpath = L"ab:c";
  EXPECT_EQ(QeStrFindOneOfCharW(wpath, L":"), wpath + 2);

  // The length stops before the first CR or LF, or at the end of the text.
  EXPECT_EQ(QeStrGetOneLineLengthA("abc\r\ndef"), 3u);
  EXPECT_EQ(QeStrGetOneLineLengthA("abc"), 3u);
  EXPECT_EQ(QeStrGetOneLineLengthA("\nabc"), 0u);
  EXPECT_EQ(QeStrGetOneLineLengthW(L"ab\ncd"), 2u);
}

TEST(TextScan, VidPidFromDeviceNames) {
  // The vendor id fills the upper 16 bits and the product id the lower, so 3C71 and D080 give
  // 0x3C71D080. Both need four hex digits.
  struct Case {
    const char *name;
    u32 ok;
    u32 vidPid;
  };
  const Case cases[] = {
      {"IOUSB#Vid_3C71&Pid_D080#Bus_01#Location_14100000", 1, 0x3C71D080},
      {"/dev/x/VID_abcd/PID_0001", 1, 0xABCD0001},
      {"Pid_D080&Vid_3C71", 0, 0},  // the product id must follow the vendor id
      {"Vid_3C7", 0, 0},
      {"Vid_3C71&Pid_D0", 0, 0},
      {"Vid_3G71&Pid_D080", 0, 0},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    u32 vidPid = 0;
    EXPECT_EQ(QeGetVidPidFromName(c.name, &vidPid), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(vidPid, c.vidPid) << c.name;
    }
  }
  u32 vidPid = 0;
  EXPECT_EQ(QeGetVidPidFromName(nullptr, &vidPid), 0u);
}

TEST(TextScan, TableLookups) {
  // No length is passed: the entry with the empty name ends the table. For a repeated id the first
  // entry wins, so 1 gives "one" and not "uno".
  const BlkIdNameTag names[] = {{1, "one"}, {-2, "minus two"}, {1, "uno"}, {0, ""}};
  EXPECT_STREQ(QeFindNameViaId(1, names), "one");
  EXPECT_STREQ(QeFindNameViaId(-2, names), "minus two");
  EXPECT_EQ(QeFindNameViaId(3, names), nullptr);
  EXPECT_EQ(QeFindIdViaName("uno", names), 1u);
  EXPECT_EQ(QeFindIdViaName("minus two", names), 0xFFFFFFFEu);
  EXPECT_EQ(QeFindIdViaName("on", names), 0xFFFFFFFFu);
  // The empty name ends the table even though the id is not 0.
  const BlkIdNameTag empty[] = {{5, ""}};
  EXPECT_EQ(QeFindNameViaId(5, empty), nullptr);

  const BlkIdValueTag values[] = {{1, 100}, {2, 200}, {0xFFFFFFFF, 0xFFFFFFFF}, {3, 300}};
  EXPECT_EQ(QeFindValueViaId(2, values), 200u);
  EXPECT_EQ(QeFindIdViaValue(100, values), 1u);
  EXPECT_EQ(QeFindValueViaId(3, values), 0xFFFFFFFFu);  // past the end marker
  EXPECT_EQ(QeFindIdViaValue(7, values), 0xFFFFFFFFu);
}

}  // namespace
