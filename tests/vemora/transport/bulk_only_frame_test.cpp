/*
 * Checks the USB bulk-only wrappers byte by byte, with no device: makeCbw for both directions and
 * the length limit, isCsw for size, signature, tag and residue range.
 */
#include "vemora/transport/usb/bulk_only_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace vemora {
namespace {

using Bytes = std::vector<u8>;

TEST(BulkOnlyFrameTest, WrappersCarryTheVendorBlockAndTheLength) {
  auto send = VMBulkOnlyFrame::makeCbw(true, 5);
  ASSERT_TRUE(send);
  // The length is little-endian in bytes 8 to 11; byte 14 holds the command size, 6, and the
  // command from byte 15 is zero-filled to 16 bytes.
  const Bytes expectedSend = {'U', 'S', 'B', 'C', 0x11, 0x11, 0x11, 0x11, 5, 0, 0, 0, 0x00, 0, 6,
                              0xFF, 0x01, 0x00, 0x00, 0x1D, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(expectedSend, Bytes(send->begin(), send->end()));
  auto receive = VMBulkOnlyFrame::makeCbw(false, 255);
  ASSERT_TRUE(receive);
  EXPECT_EQ(255, (*receive)[8]);
  EXPECT_EQ(0x80, (*receive)[12]);
  EXPECT_EQ(0x02, (*receive)[16]);
  EXPECT_FALSE(VMBulkOnlyFrame::makeCbw(true, 256)) << "a length above 255 builds no wrapper";
}

TEST(BulkOnlyFrameTest, StatusWrapperCheck) {
  // The residue starts at byte 8, low byte first, so setting byte 9 to 1 makes 0x017F (383), too
  // large for one byte.
  const Bytes valid = {'U', 'S', 'B', 'S', 0x11, 0x11, 0x11, 0x11, 0x7F, 0, 0, 0, 0x01};
  struct Case {
    const char *what;
    size_t index;  // byte changed (valid.size(): one byte added, valid.size() + 1: last byte removed)
    u8 value;
    bool csw;
  } cases[] = {
      {"valid, residue and status not looked at", 8, 0x22, true},
      {"status byte not looked at", 12, 0xFF, true},
      {"wrong signature", 3, 'X', false},
      {"wrong tag", 5, 0x12, false},
      {"residue above one byte", 9, 1, false},
      {"residue high byte", 11, 1, false},
      {"one byte too many", valid.size(), 0, false},
      {"one byte short", valid.size() + 1, 0, false},
  };
  for (const Case &c : cases) {
    Bytes b = valid;
    // With 13 valid bytes, index 13 yields 14 bytes and index 14 yields 12.
    if (c.index == valid.size()) b.push_back(c.value);
    else if (c.index == valid.size() + 1) b.pop_back();
    else b[c.index] = c.value;
    EXPECT_EQ(c.csw, VMBulkOnlyFrame::isCsw(b)) << c.what;
  }
}

}  // namespace
}  // namespace vemora
