/*
 * Tests a growable byte array: how it sizes its buffer, the zero bytes it keeps behind the data,
 * its count of appends and the removal of ranges. The fixture creates an array before a test and
 * releases it afterwards, while Text and ExpectTerminated read the content and the bytes after it.
 * Size and append count are separate: appends raise both, and some tests check how removals change
 * them.
 */
#include "common/runtime/qe_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/runtime/qe_result.h"

namespace {

class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QeArrayInit(&a_), QE_OK); }
  void TearDown() override { EXPECT_EQ(QeArrayReleaseEx(&a_), QE_OK); }

  std::string Text() const { return std::string(static_cast<char *>(QeArrayGetData(a_)), QeArrayGetSize(a_)); }
  // Reads two bytes past the size, so the buffer must hold at least size + 2 bytes. The ASSERT
  // needs a void function and leaves just this helper, not the calling test.
  void ExpectTerminated() const {
    ASSERT_NE(a_->data, nullptr);
    EXPECT_EQ(a_->data[a_->size], 0);
    EXPECT_EQ(a_->data[a_->size + 1], 0);
  }

  BlkArrayTag *a_ = nullptr;
};

TEST_F(ArrayTest, FirstAppendSizesTheBuffer) {
  struct Case {
    u32 len;
    u32 capacity;
  };
  // The rows fit ten times the length, capped at 4096 but not below the length itself: 409 gives
  // 4090, 410 would give 4100 and is cut to 4096, and 5000 stays 5000.
  const Case cases[] = {{1, 10}, {409, 4090}, {410, 4096}, {500, 4096}, {5000, 5000}};
  for (const auto &c : cases) {
    BlkArrayTag *a = nullptr;
    ASSERT_EQ(QeArrayInit(&a), QE_OK);
    std::string data(c.len, 'x');
    ASSERT_EQ(QeArrayAppend(a, data.data(), c.len), QE_OK);
    EXPECT_EQ(a->capacity, c.capacity) << c.len;
    QeArrayRelease(a);
  }
}

TEST_F(ArrayTest, AppendKeepsTwoZeroBytesAfterTheData) {
  std::string expected;
  // Pieces of 1 to 37 bytes add up to 3635, far more than the first append of one byte reserves,
  // so the buffer has to grow on the way.
  for (int i = 0; i < 200; i++) {
    std::string piece(static_cast<size_t>(i % 37 + 1), static_cast<char>('a' + i % 26));
    ASSERT_EQ(QeArrayAppend(a_, piece.data(), static_cast<u32>(piece.size())), QE_OK);
    expected += piece;
    ExpectTerminated();
  }
  EXPECT_EQ(Text(), expected);
  EXPECT_EQ(QeArrayGetCount(a_), 200u);
  EXPECT_GE(a_->capacity, a_->size + 2);
}

TEST_F(ArrayTest, AppendRefusesBadArguments) {
  EXPECT_EQ(QeArrayAppend(nullptr, "x", 1), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeArrayAppend(a_, nullptr, 1), QE_ERR_INVALID_PARAM);
  // Null is accepted with length 0, and the array still ends up with a terminated buffer.
  EXPECT_EQ(QeArrayAppend(a_, nullptr, 0), QE_OK);
  ExpectTerminated();
}

TEST_F(ArrayTest, RemovesRanges) {
  ASSERT_EQ(QeArrayAppend(a_, "abcdef", 6), QE_OK);
  ASSERT_EQ(QeArrayAppend(a_, "gh", 2), QE_OK);
  struct Case {
    u32 offset;
    u32 len;
    u32 rc;
  };
  // The array holds 8 bytes. Offset 8 is refused even for length 0, and both 2 + 7 and 0 + 9 reach
  // 9.
  const Case refused[] = {{8, 0, QE_ERR_INVALID_PARAM}, {2, 7, QE_ERR_INVALID_PARAM}, {0, 9, QE_ERR_INVALID_PARAM}};
  for (const auto &c : refused) EXPECT_EQ(QeArrayRemoveData(a_, c.offset, c.len), c.rc) << c.offset << "+" << c.len;
  EXPECT_EQ(Text(), "abcdefgh");

  ASSERT_EQ(QeArrayRemoveData(a_, 2, 3), QE_OK);
  EXPECT_EQ(Text(), "abfgh");
  ExpectTerminated();
  // Removing a range takes one off the append count, here from 2 to 1, however many bytes went.
  EXPECT_EQ(QeArrayGetCount(a_), 1u);

  char head[4] = {};
  // The refusal must come before any copying, since head has room for just 4 bytes.
  EXPECT_EQ(QeArrayRemoveHead(a_, head, 6), QE_ERR_INVALID_PARAM);  // more than it holds
  ASSERT_EQ(QeArrayRemoveHead(a_, head, 2), QE_OK);
  EXPECT_STREQ(head, "ab");
  EXPECT_EQ(Text(), "fgh");
  // Three bytes are left, but the previous removal brought the count from 1 to 0, and that alone
  // blocks this one.
  EXPECT_EQ(QeArrayRemoveHead(a_, head, 1), QE_ERR_NOT_FOUND);  // the append count is spent
}

TEST_F(ArrayTest, RemoveElementNeedsAPointerIntoTheData) {
  ASSERT_EQ(QeArrayAppend(a_, "abcdef", 6), QE_OK);
  const char outside[4] = "abc";
  EXPECT_EQ(QeArrayRemoveElement(a_, outside, 1), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeArrayRemoveElement(a_, a_->data + 6, 0), QE_ERR_INVALID_PARAM);
  // Offset 4 plus 3 bytes is 7, one more than the array holds.
  EXPECT_EQ(QeArrayRemoveElement(a_, a_->data + 4, 3), QE_ERR_INVALID_PARAM);
  ASSERT_EQ(QeArrayRemoveElement(a_, a_->data + 4, 2), QE_OK);
  EXPECT_EQ(Text(), "abcd");
  EXPECT_EQ(QeArrayRemoveElement(nullptr, outside, 1), QE_ERR_BAD_HANDLE);
}

TEST_F(ArrayTest, ClearKeepsCapacity) {
  ASSERT_EQ(QeArrayAppend(a_, "secret", 6), QE_OK);
  u32 capacity = a_->capacity;
  ASSERT_EQ(QeArrayClear(a_), QE_OK);
  EXPECT_EQ(QeArrayGetSize(a_), 0u);
  EXPECT_EQ(QeArrayGetCount(a_), 0u);
  EXPECT_EQ(a_->capacity, capacity);
  // The old bytes are overwritten, not merely hidden by a size of 0.
  EXPECT_EQ(std::memcmp(a_->data, "\0\0\0\0\0\0", 6), 0);
  EXPECT_EQ(QeArrayClear(nullptr), QE_ERR_INVALID_PARAM);
}

TEST(Array, NullArrayAnswers) {
  EXPECT_EQ(QeArrayGetData(nullptr), nullptr);
  EXPECT_EQ(QeArrayGetSize(nullptr), 0u);
  EXPECT_EQ(QeArrayGetCount(nullptr), 0u);
  EXPECT_EQ(QeArrayRelease(nullptr), QE_OK);
  EXPECT_EQ(QeArrayInit(nullptr), QE_ERR_INVALID_PARAM);
  BlkArrayTag *a = nullptr;
  ASSERT_EQ(QeArrayAssureInit(&a), QE_OK);
  BlkArrayTag *same = a;
  // An array that already exists is kept; replacing it would lose the first one.
  ASSERT_EQ(QeArrayAssureInit(&a), QE_OK);
  EXPECT_EQ(a, same);
  QeArrayReleaseEx(&a);
  EXPECT_EQ(a, nullptr);
}

}  // namespace
