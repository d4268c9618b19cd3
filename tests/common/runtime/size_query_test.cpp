/*
 * Checks the convention by which the runtime returns results of variable length. One length
 * variable carries the capacity in and the needed size out: a null buffer asks for the size, a
 * small buffer gets an error plus the size, and a large enough one gets the copy. Strings count
 * their NUL, data counts bytes, and counts are in elements.
 */
#include "common/runtime/size_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/runtime/qe_result.h"

namespace {

// The capacity goes in and expectLen comes out through the same variable.
struct SizeQueryCase {
  const char *name;
  bool nullOut;
  u32 capacity;
  u32 expectRc;
  u32 expectLen;
  bool copied;
};

// The text "hello" needs 6 units as a string (NUL counted) and 5 as data.
TEST(SizeQuery, StringFollowsTheConvention) {
  const SizeQueryCase cases[] = {
      {"null out asks for the size", true, 0, QE_OK, 6, false},
      {"null out ignores a stale size", true, 1000, QE_OK, 6, false},
      {"one short of the NUL", false, 5, QE_ERR_BUFFER_TOO_SMALL, 6, false},
      {"exact fit", false, 6, QE_OK, 6, true},
      {"room to spare", false, 64, QE_OK, 6, true},
  };
  for (const auto &c : cases) {
    char out[64];
    // The filler shows whether a refused call wrote anything to the buffer.
    std::memset(out, 'x', sizeof out);
    u32 len = c.capacity;
    EXPECT_EQ(QeGetReturnString("hello", 5, c.nullOut ? nullptr : out, &len), c.expectRc) << c.name;
    EXPECT_EQ(len, c.expectLen) << c.name;
    if (c.copied) {
      EXPECT_STREQ(out, "hello") << c.name;
    } else if (!c.nullOut) {
      EXPECT_EQ(out[0], 'x') << c.name << ": nothing may be copied";
    }
  }
}

TEST(SizeQuery, DataAndCountFollowTheConvention) {
  const u8 data[4] = {1, 2, 3, 4};
  u8 out[8] = {};
  // The refused call raises this from 3 to 4, so the same variable serves as the right capacity
  // for the second call.
  u32 len = 3;
  EXPECT_EQ(QeGetReturnData(data, 4, out, &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(QeGetReturnData(data, 4, out, &len), QE_OK);
  EXPECT_EQ(std::memcmp(out, data, 4), 0);

  const u32 words[2] = {7, 9};
  u32 outWords[2] = {};
  u32 count = 1;
  // The last argument is the element size: a count of 2 here means 8 bytes.
  EXPECT_EQ(QeGetReturnCount(words, 2, outWords, &count, sizeof(u32)), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(QeGetReturnCount(words, 2, outWords, &count, sizeof(u32)), QE_OK);
  EXPECT_EQ(outWords[1], 9u);
}

TEST(SizeQuery, NullLengthIsAnInvalidParameter) {
  char out[4];
  EXPECT_EQ(QeGetReturnData("ab", 2, out, nullptr), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeGetReturnString("ab", 2, out, nullptr), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeGetReturnCount("ab", 2, out, nullptr, 1), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeChar2Char("ab", out, nullptr), QE_ERR_INVALID_PARAM);
}

TEST(SizeQuery, Char2CharMeasuresTheText) {
  u32 len = 0;
  EXPECT_EQ(QeChar2Char("abc", nullptr, &len), QE_OK);
  EXPECT_EQ(len, 4u);
  // Three letters and the NUL make 4, exactly the capacity still held in the length variable.
  std::string out(4, 'x');
  EXPECT_EQ(QeChar2Char("abc", out.data(), &len), QE_OK);
  EXPECT_STREQ(out.c_str(), "abc");
}

}  // namespace
