/*
 * Checks the memory helpers mostly through tables of inputs and expected results, with small
 * buffers whose bytes can be followed by hand. Return conventions differ between helpers: some
 * give a QE_ code, some 1 or 0 for success, and QeMemCmpValue gives 0 when the bytes match. That
 * last helper also serves the other tests as their check for zeroed memory. Buffers are often
 * filled with a marker first, so that an untouched byte can be told from one the call wrote.
 */
#include "common/runtime/qe_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/runtime/qe_result.h"

namespace {

TEST(QeMemory, CompareOrdersRanges) {
  struct Case {
    const char *name;
    const char *a;
    u32 aLen;
    const char *b;
    u32 bLen;
    int sign;
  };
  const Case cases[] = {
      {"both empty", "", 0, "", 0, 0},
      {"empty first sorts first", "", 0, "A", 1, -1},
      {"NULL first sorts first", nullptr, 5, "A", 1, -1},
      {"empty second sorts last", "A", 1, "", 0, 1},
      {"longer with common prefix", "AB", 2, "A", 1, 1},
      {"shorter with common prefix", "A", 1, "AB", 2, -1},
      {"bytes compared unsigned", "\x80", 1, "\x01", 1, 1},
      {"equal", "abc", 3, "abc", 3, 0},
  };
  // Only the sign is compared, since a differing byte may give a result of any size. The row with
  // 0x80 needs unsigned bytes: 128 is above 1, while a signed char would read it as -128. A null
  // range counts as empty whatever its length says.
  for (const auto &c : cases) {
    i32 rc = QeMemCmp(c.a, c.aLen, c.b, c.bLen);
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << c.name;
  }
  // When one range is a prefix of the other, the result is exactly -1 or 1, not the difference in
  // length.
  EXPECT_EQ(static_cast<u32>(QeMemCmp("", 0, "A", 1)), 0xFFFFFFFFu);
  EXPECT_EQ(QeMemCmp("AB", 2, "A", 1), 1);
}

TEST(QeMemory, CaseInsensitiveCompareSignFollowsTheFoldedOrder) {
  struct Case {
    const char *a;
    const char *b;
    int sign;
  };
  // "[" against "a" shows the direction of folding: in upper case "a" is 0x41, below "[" at 0x5B.
  // Folding to lower case would give 0x61 and turn the sign around.
  const Case cases[] = {{"a", "B", -1}, {"B", "a", 1}, {"abc", "ABC", 0}, {"[", "a", 1}, {"z", "Y", 1}};
  for (const auto &c : cases) {
    i32 rc = QeMemICmp(c.a, static_cast<u32>(std::strlen(c.a)), c.b, static_cast<u32>(std::strlen(c.b)));
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(QeMemory, CpyZeroFillsTheDestinationOnFailure) {
  struct Case {
    const char *name;
    bool dstNull;
    u64 dstSize;
    bool srcNull;
    u64 n;
    u32 rc;
    // True asks for a check that the destination was cleared; false leaves its content unexamined.
    bool zeroed;
  };
  const Case cases[] = {
      {"nothing to copy", false, 8, true, 0, QE_OK, false},
      {"destination NULL", true, 8, false, 4, QE_ERR_INVALID_PARAM, false},
      {"source NULL", false, 8, true, 4, QE_ERR_INVALID_DATA, true},
      {"destination short", false, 3, false, 4, QE_ERR_DATA_LENGTH, true},
      {"fits", false, 8, false, 4, QE_OK, false},
  };
  for (const auto &c : cases) {
    u8 dst[8];
    // A non-zero pattern, so that zeros found later must come from the calls.
    std::memset(dst, 0xAA, sizeof dst);
    EXPECT_EQ(QeMemCpy(c.dstNull ? nullptr : dst, c.dstSize, c.srcNull ? nullptr : "wxyz", c.n), c.rc) << c.name;
    // Runs on the same buffer and must agree with QeMemCpy, but answers success or failure instead
    // of a code.
    EXPECT_EQ(QeMemCopy(c.dstNull ? nullptr : dst, c.dstSize, c.srcNull ? nullptr : "wxyz", c.n), c.rc == QE_OK)
        << c.name;
    if (c.zeroed) {
      // Looks at the stated size alone: for the short destination that is 3 bytes, and the rest of
      // dst still belongs to the caller.
      EXPECT_EQ(QeMemCmpValue(dst, 0, static_cast<u32>(c.dstSize)), 0u) << c.name;
    }
  }
  u8 dst[8] = {};
  ASSERT_EQ(QeMemCpy(dst, 8, "wxyz", 4), QE_OK);
  EXPECT_EQ(std::memcmp(dst, "wxyz", 4), 0);
}

TEST(QeMemory, MoveRefusesWithoutTouchingAndHandlesOverlap) {
  char buf[8] = "abcdef";
  // A refused move leaves the destination as it was, unlike the failed copies above, which clear
  // it.
  EXPECT_EQ(QeMemMove(buf, 2, "xyz", 3), 0u);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(QeMemMove(buf, 8, nullptr, 3), 0u);
  EXPECT_EQ(QeMemMove(nullptr, 0, nullptr, 0), 1u);
  // Source and destination overlap by four bytes. A plain forward byte copy would smear the first
  // letter into "aaaaaa".
  EXPECT_EQ(QeMemMove(buf + 1, 7, buf, 5), 1u);
  EXPECT_STREQ(buf, "aabcde");

  wchar_t wide[4] = {L'a', L'b', L'c', 0};
  // Sizes and counts are in wchar_t, not bytes: two characters move up by one, giving a, a, b.
  EXPECT_EQ(QeWMemMove(wide + 1, 3, wide, 2), 1u);
  EXPECT_EQ(wide[2], L'b');
  EXPECT_EQ(QeWMemCopy(wide, 1, L"xy", 2), 0u);
  EXPECT_EQ(wide[0], 0);  // a failed copy leaves no stale data
}

TEST(QeMemory, ReallocEnsuresCapacityWithoutKeepingContent) {
  void *p = nullptr;
  u32 size = 0;
  EXPECT_EQ(QeMemRealloc(&p, &size, 0), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeMemRealloc(nullptr, &size, 4), QE_ERR_INVALID_PARAM);
  ASSERT_EQ(QeMemRealloc(&p, &size, 4), QE_OK);
  EXPECT_EQ(size, 4u);
  std::memset(p, 0x55, 4);
  ASSERT_EQ(QeMemRealloc(&p, &size, 2), QE_OK);  // smaller: nothing happens
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(static_cast<u8 *>(p)[0], 0x55);
  // Growth gives a zeroed block: the 0x55 bytes written earlier are gone, so a caller must save
  // what it still needs.
  ASSERT_EQ(QeMemRealloc(&p, &size, 64), QE_OK);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(QeMemCmpValue(p, 0, 64), 0u);
  // Freeing also nulls the caller's pointer, which is why the second call below has nothing to
  // release.
  QeMemFree(&p);
  EXPECT_EQ(p, nullptr);
  QeMemFree(&p);
  QeMemFree(nullptr);
}

TEST(QeMemory, AllocCopiesOrZeroFills) {
  void *p = nullptr;
  ASSERT_EQ(QeMemAlloc(&p, "abc", 3), QE_OK);
  EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
  QeMemFree(&p);
  ASSERT_EQ(QeMemAlloc(&p, nullptr, 16), QE_OK);
  EXPECT_EQ(QeMemCmpValue(p, 0, 16), 0u);
  QeMemFree(&p);
  EXPECT_EQ(QeMemAlloc(nullptr, nullptr, 1), QE_ERR_INVALID_PARAM);
}

TEST(QeMemory, FillsAndClears) {
  u8 buf[5] = {1, 2, 3, 4, 5};
  // Only the low byte of the fill value counts, so 0x1FF writes 0xFF. The length of 4 leaves
  // buf[4] at 5.
  QeMemSet(buf, 0x1FF, 4);
  EXPECT_EQ(QeMemCmpValue(buf, 0xFF, 4), 0u);
  EXPECT_EQ(buf[4], 5);
  QeMemSafeClear(buf, 5);
  EXPECT_EQ(QeMemCmpValue(buf, 0, 5), 0u);
  // Null is a mismatch even at length 0, whereas a real buffer with length 0 matches any value.
  EXPECT_EQ(QeMemCmpValue(nullptr, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(QeMemCmpValue(buf, 7, 0), 0u);
  EXPECT_EQ(QeMemCmpValue(buf, 7, 1), 0xFFFFFFFFu);
}

TEST(QeMemory, ReversesXorsAndNegates) {
  u8 a[5] = {1, 2, 3, 4, 5};
  QeMemRev(a, 5);
  EXPECT_EQ(std::vector<u8>(a, a + 5), (std::vector<u8>{5, 4, 3, 2, 1}));
  u8 r[5] = {};
  QeMemRevCpy(a, r, 5);
  EXPECT_EQ(std::vector<u8>(r, r + 5), (std::vector<u8>{1, 2, 3, 4, 5}));
  // The second argument receives the result: 5^1, 4^2, 3^3, 2^4 and 1^5 give 4, 6, 0, 6, 4.
  QeMemXor(a, r, 5);
  EXPECT_EQ(std::vector<u8>(r, r + 5), (std::vector<u8>{4, 6, 0, 6, 4}));
  // Inverts bits and does not negate arithmetically: 4 becomes 0xFB, not 0xFC.
  QeMemNeg(r, 2);
  EXPECT_EQ(r[0], 0xFB);
  EXPECT_EQ(r[1], 0xF9);
}

TEST(QeMemory, EndianConvertSwapsEachGroup) {
  u8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(QeEndianConvert(b, 4, 8), b + 8);
  EXPECT_EQ(std::vector<u8>(b, b + 8), (std::vector<u8>{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(QeEndianConvert(b, 2, 2), b + 2);
  EXPECT_EQ(b[0], 3);
  // Groups of one byte have nothing to swap, and the result is then the start of the buffer
  // instead of its end.
  EXPECT_EQ(QeEndianConvert(b, 1, 8), b);

  u8 six[6] = {1, 2, 3, 4, 5, 6};
  // 6 is not a multiple of 4. The refusal comes before any swap, so the first full group is
  // unchanged too.
  EXPECT_EQ(QeEndianConvert(six, 4, 6), nullptr);
  EXPECT_EQ(std::vector<u8>(six, six + 6), (std::vector<u8>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(QeEndianConvert(six, 0, 6), nullptr);
  EXPECT_EQ(QeEndianConvert(nullptr, 2, 2), nullptr);
}

}  // namespace
