/*
 * Checks a byte buffer whose capacity is fixed when it is made. An append or assignment that does
 * not fit is refused whole and leaves the content alone, whereas an impossible capacity or a bad
 * index throws. Clearing wipes the memory and keeps the capacity.
 */
#include "vemora/foundation/byte_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vemora {
namespace {

TEST(ByteBuffer, CapacityRules) {
  // A requested capacity of 0 selects the default of 5119 bytes; other sizes are taken as given.
  struct Case { u32 made; u32 maxLength; } cases[] = {{0, 5119}, {20, 20}, {1, 1}};
  for (auto &c : cases) {
    ByteBuffer b(c.made);
    EXPECT_EQ(c.maxLength, b.maxLength());
    ByteString fill(static_cast<u8>(7), c.maxLength);
    EXPECT_EQ(1, b.append(fill));
    EXPECT_EQ(0, b.append(fill.data(), 1)) << "one byte past the capacity";
    EXPECT_EQ(c.maxLength, b.length());
  }
  EXPECT_EQ(5119u, ByteBuffer().maxLength());
  ByteBuffer b(4);
  EXPECT_EQ(0, b.append(nullptr, 1));
  EXPECT_EQ(0, b.append(ByteString()));
}

TEST(ByteBuffer, AssignmentsThatDoNotFitChangeNothing) {
  ByteBuffer big(100), small(50);
  big.append(ByteString(static_cast<u8>(1), 100));
  small.append(ByteString("keep"));
  // The operator cannot report that 100 bytes do not fit into 50, so only the kept content shows
  // it; assign() returns false for the same case.
  small = big;
  EXPECT_EQ(ByteString("keep"), small.toByteString());
  EXPECT_FALSE(small.assign(big));
  EXPECT_FALSE(small.assign(ByteString(static_cast<u8>(2), 51)));
  EXPECT_TRUE(small.assign(ByteString(static_cast<u8>(2), 50)));
  EXPECT_EQ(50u, small.length());
  ByteBuffer target(10);
  EXPECT_TRUE(target.assign(ByteBuffer(3)));
  target = ByteString("abc");
  EXPECT_EQ(ByteString("abc"), target.toByteString());
  ByteBuffer copy(target);
  EXPECT_EQ(target.maxLength(), copy.maxLength());
  EXPECT_EQ(ByteString("abc"), copy.toByteString());
}

TEST(ByteBuffer, ACapacityPastTheRangeIsRefused) {
  EXPECT_THROW(ByteBuffer(0xFFFFFFFFu), std::length_error);
}

TEST(ByteBuffer, IndexThrowsAndClearWipes) {
  ByteBuffer b(8);
  EXPECT_THROW(b[0], int);
  b.append(ByteString("secret"));
  EXPECT_EQ('s', b[0]);
  const u8 *memory = b.data();
  b.clear();
  EXPECT_EQ(0u, b.length());
  EXPECT_EQ(8u, b.maxLength());
  // Nine bytes are read for a capacity of 8, so the memory holds one byte past the capacity and
  // that is wiped too.
  for (u32 i = 0; i < 9; ++i) EXPECT_EQ(0, memory[i]);
}

}  // namespace
}  // namespace vemora
