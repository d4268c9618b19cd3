// Frames of the variable-length HID framing: a length class (the report id), the number of zero bytes that
// end the frame, a frame type, then the payload.
#pragma once

#include "common/runtime/qe_types.h"

namespace QeUsb::zozuv {

enum : u8 { kTypeStatus = 0x00, kTypePlain = 0x04, kTypeReset = 0x08, kTypeKeyExchange = 0x20, kTypeLink = 0x24 };
enum : u8 { kStateDone = 0x00, kStateBusy = 0x60, kStateAnswerWaiting = 0xC0 };

constexpr u32 kFrameBuffer = 4112;     // commands are built in a buffer of this size
constexpr u8 kReceiveReportId = 0x33;  // answers are read as this class: 3,344 bytes
constexpr u32 kMaxPlainApdu = kFrameBuffer - 3;

// Frame length of a class; 0 for class 0.
u32 FrameLength(u8 c);
// Largest padding a receiver accepts in a frame of that class.
u32 MaxPadding(u8 c);
// Writes class, padding count and type around a payload already at frame + 3 and zeroes the padding.
// Answers the frame length, or 0 when the frame would not fit in `room`.
u32 PackFrame(u8 *frame, u32 room, u8 type, u32 payloadLength);
// Checks a received frame's class and padding against the bytes received; answers the payload length,
// or -1 for a malformed frame.
i64 PayloadLength(const u8 *frame, u32 received);

}  // namespace QeUsb::zozuv
