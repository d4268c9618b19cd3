/*
 * Sizes frames by length class, in steps of 8, 64, 128 and 256 bytes as frames grow. PackFrame
 * rounds a payload plus its 3 header bytes up to the next class, and PayloadLength takes header
 * and padding off again.
 */
#include "token/usb/hid/zozuv_frame.h"

#include <cstring>

namespace QeUsb::zozuv {

u32 FrameLength(u8 c) {
  if (c == 0) return 0;
  if (c <= 0x22) return 8u * c;
  if (c <= 0x26) return 272u + 64u * (c - 0x22u);
  if (c <= 0x2A) return 528u + 128u * (c - 0x26u);
  return (1040u + 256u * (c - 0x2Au)) & 0xFFFFu;
}

u32 MaxPadding(u8 c) { return c <= 0x22 ? 7 : c <= 0x26 ? 63 : c <= 0x2A ? 127 : 0xFFFF; }

namespace {
u32 RoundUp(u32 v, u32 unit) { return (v + unit - 1) / unit * unit; }
}  // namespace

u32 PackFrame(u8 *frame, u32 room, u8 type, u32 payloadLength) {
  // A 300-byte payload makes total 303, so f is 272 + 64 = 336, c is 0x23 and 33 padding bytes
  // follow.
  u32 total = payloadLength + 3, f, c;
  if (total <= 272) {
    f = RoundUp(total, 8);
    c = f / 8;
  } else if (total <= 528) {
    f = 272 + RoundUp(total - 272, 64);
    c = 0x22 + (f - 272) / 64;
  } else if (total <= 1040) {
    f = 528 + RoundUp(total - 528, 128);
    c = 0x26 + (f - 528) / 128;
  } else {
    f = 1040 + RoundUp(total - 1040, 256);
    c = 0x2A + (f - 1040) / 256;
  }
  if (f > room || c > 0xFF) return 0;
  frame[0] = u8(c);
  frame[1] = u8(f - total);
  frame[2] = type;
  std::memset(frame + total, 0, f - total);
  return f;
}

i64 PayloadLength(const u8 *frame, u32 received) {
  if (received < 3) return -1;
  u32 f = FrameLength(frame[0]), n = frame[1];
  // The last test keeps the subtraction below from going negative.
  if (f == 0 || f > received || n > MaxPadding(frame[0]) || f < n + 3) return -1;
  return i64(f) - n - 3;
}

}  // namespace QeUsb::zozuv
