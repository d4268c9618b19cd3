// The framings' steps as other software calls them: pointers instead of references, buffers of the framing's
// own size, and a clear code instead of an overrun for what does not fit.
#include <gtest/gtest.h>

#include <vector>

#include "token/usb/hid/hid_connection.h"
#include "token/usb/scsi/bulk_only.h"
#include "token/usb/usb_result.h"

namespace QeUsb {
namespace {

TEST(HidNamedEntriesTest, PackCommandChoosesTheSmallestFrameThatHoldsThePayload) {
  struct Case {
    u32 payload, frame;
    u8 lengthClass, padding;
  } cases[] = {
      {0, 8, 0x01, 5},       {5, 8, 0x01, 0},       {269, 272, 0x22, 0},
      {270, 336, 0x23, 63},  {526, 656, 0x27, 127}, {4109, 4112, 0x36, 0},
      {4110, 0, 0, 0},       {0xFFFFFFFF, 0, 0, 0},  // beyond the frame buffer: nothing written
  };
  for (const Case &c : cases) {
    std::vector<u8> frame(kHidFrameRoom, 0xAA);
    frame[2] = 0x04;
    EXPECT_EQ(HidPackCommandZOzuvCOS(frame.data(), c.payload), c.frame) << c.payload;
    if (c.frame == 0) {
      EXPECT_EQ(frame[0], 0xAA) << c.payload;
      continue;
    }
    EXPECT_EQ(frame[0], c.lengthClass) << c.payload;
    EXPECT_EQ(frame[1], c.padding) << c.payload;
    EXPECT_EQ(frame[2], 0x04) << c.payload;
    EXPECT_EQ(std::vector<u8>(frame.begin() + 3 + c.payload, frame.begin() + c.frame), std::vector<u8>(c.padding, 0))
        << c.payload;
  }
  EXPECT_EQ(HidPackCommandZOzuvCOS(nullptr, 5), 0u);
}

TEST(HidNamedEntriesTest, CommandSmEnciphersInPlaceOnlyWhatFits) {
  BlkHidConnTag conn;
  const u8 session[4] = {1, 2, 3, 4};
  std::copy(session, session + 4, conn.sessionId);
  std::vector<u8> frame(kHidFrameRoom, 0);
  const u8 apdu[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::copy(apdu, apdu + 5, frame.begin() + 3);
  // q = 3 padding bytes, the session id, then 8 enciphered bytes.
  ASSERT_EQ(HidCommandSm(&conn, frame.data(), 5), 13u);
  EXPECT_EQ(frame[3], 3);
  EXPECT_EQ(std::vector<u8>(frame.begin() + 4, frame.begin() + 8), std::vector<u8>(session, session + 4));
  // Lengths whose padding would wrap around, or that leave no room for the header, are refused untouched.
  for (u32 len : {u32(kHidFrameRoom - 3 - 5 + 1), 0xFFFFFFF9u, 0xFFFFFFFFu}) {
    std::vector<u8> before = frame;
    EXPECT_EQ(HidCommandSm(&conn, frame.data(), len), 0u) << len;
    EXPECT_EQ(frame, before) << len;
  }
  EXPECT_EQ(HidCommandSm(nullptr, frame.data(), 5), 0u);
  EXPECT_EQ(HidCommandSm(&conn, nullptr, 5), 0u);
}

TEST(HidNamedEntriesTest, UnpackReadsNoFurtherThanTheFrameBuffer) {
  BlkHidConnTag conn;
  std::vector<u8> answer(kHidFrameRoom, 0);
  // Class 1 (8 bytes), 2 padding bytes, plain answer 61 90 00.
  const u8 plain[8] = {0x01, 0x02, 0x04, 0x61, 0x90, 0x00, 0x00, 0x00};
  std::copy(plain, plain + 8, answer.begin());
  u8 out[16] = {};
  u32 outLen = 99;
  EXPECT_EQ(HidUnpackResponseZOzuvCOS(&conn, out, &outLen, answer.data()), 0u);
  EXPECT_EQ(outLen, 1u);
  EXPECT_EQ(out[0], 0x61);
  // A class whose frame is longer than the buffer (0x40: 4,368 bytes) is malformed, not read past the end.
  answer[0] = 0x40;
  EXPECT_EQ(HidUnpackResponseZOzuvCOS(&conn, out, &outLen, answer.data()), DRV_ERR_MALFORMED);
  answer[0] = 0x00;
  EXPECT_EQ(HidUnpackResponseZOzuvCOS(&conn, out, &outLen, answer.data()), DRV_ERR_MALFORMED);
  EXPECT_EQ(HidUnpackResponseZOzuvCOS(nullptr, out, &outLen, answer.data()), DRV_ERR_PARAM);
  EXPECT_EQ(HidUnpackResponseZOzuvCOS(&conn, out, &outLen, nullptr), DRV_ERR_PARAM);
}

TEST(HidNamedEntriesTest, EntriesWithoutConnectionOrDeviceAnswerACode) {
  BlkHidConnTag conn;
  std::vector<u8> frame(kHidFrameRoom, 0), answer(kHidFrameRoom, 0);
  u8 apdu[5] = {0x00, 0x84, 0x00, 0x00, 0x08}, resp[64];
  u32 respLen = sizeof resp;
  EXPECT_EQ(HidFeatureZOzuvCOS(nullptr, answer.data(), frame.data(), 8), DRV_ERR_PARAM);
  EXPECT_EQ(HidFeatureZOzuvCOS(&conn, answer.data(), frame.data(), kHidFrameRoom + 1), DRV_ERR_PARAM);
  conn.receiveReportId = 0x40;  // answers of this class would not fit the caller's buffer
  EXPECT_EQ(HidFeatureZOzuvCOS(&conn, answer.data(), frame.data(), 8), DRV_ERR_PARAM);
  conn.receiveReportId = 0;
  // No feature functions: the device is gone.
  EXPECT_EQ(HidFeatureZOzuvCOS(&conn, answer.data(), frame.data(), 8), DRV_ERR_DEVICE_GONE);
  EXPECT_EQ(HidNegotiateKey(nullptr), DRV_ERR_PARAM);
  EXPECT_EQ(HidCommandZOzuvCos(nullptr, 0, apdu, 5, resp, &respLen), DRV_ERR_PARAM);
  EXPECT_EQ(HidCommandGMCos(nullptr, 0, apdu, 5, resp, &respLen), DRV_ERR_PARAM);
  EXPECT_EQ(HidSetFeature(nullptr, apdu, 5), DRV_ERR_DEVICE_GONE);
  EXPECT_EQ(HidGetFeature(nullptr, resp, sizeof resp), DRV_ERR_DEVICE_GONE);
  EXPECT_EQ(QeScsiCommand(nullptr, apdu, 5, resp, &respLen), DRV_ERR_PARAM);
  EXPECT_EQ(GmScsiCommand(nullptr, apdu, 5, resp, &respLen), DRV_ERR_PARAM);
  EXPECT_EQ(SwBootScsiCommand(nullptr, apdu, 5, resp, &respLen), DRV_ERR_PARAM);
}

}  // namespace
}  // namespace QeUsb
