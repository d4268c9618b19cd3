// One connection of the HID transport to a token's HID interface.
#pragma once

#include "token/usb/usb_device.h"

namespace QeUsb {

struct BlkHidConnTag;
typedef u32 (*PFN_HidSetFeature)(CQeUsbDeviceHid *device, const u8 *data, u32 len);
// received: bytes the token sent.
typedef u32 (*PFN_HidGetFeature)(CQeUsbDeviceHid *device, u8 *buf, u32 len, u32 *received);

struct BlkHidConnTag {
  CQeUsbDeviceHid *device = nullptr;  // referenced for the life of the connection
  u32 receiveReportId = 0;            // 0 until the first read, then 0x33
  u32 linkOff = 0;                    // set when a key exchange failed: link encryption stays off
  u8 sessionId[4] = {};               // all zero: no link session
  u8 linkKey[16] = {};                // two-key 3DES
  u32 tokenType = 0;
  PFN_HidSetFeature setFeature = nullptr;
  PFN_HidGetFeature getFeature = nullptr;

  bool HasLinkSession() const { return (sessionId[0] | sessionId[1] | sessionId[2] | sessionId[3]) != 0; }
  void ForgetLinkSession();
};

constexpr u32 kHidFeatureTimeoutMs = 3000;
// One feature report each way with the transport's time-out; 0xE0601001 without a device. HidGetFeature
// leaves len as it was; the form with `received` also tells how many bytes the token sent.
QE_API u32 HidSetFeature(CQeUsbDeviceHid *device, const u8 *data, u32 len);
QE_API u32 HidGetFeature(CQeUsbDeviceHid *device, u8 *buf, u32 len);
u32 HidGetFeature(CQeUsbDeviceHid *device, u8 *buf, u32 len, u32 *received);

// The two framings: the variable-length one for Fat tokens, the 64-byte one for every other token type.
u32 HidCommandZOzuvCos(BlkHidConnTag &conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 HidCommandGMCos(BlkHidConnTag &conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

// The framings' steps under their own names, for other software: each checks its pointers (0xE0601004).
// A frame buffer, and the answer buffer of HidFeatureZOzuvCOS, hold kHidFrameRoom bytes; an answer unpacked
// goes to out as the transports deliver it (up to the frame's payload). HidPackCommandZOzuvCOS sets the
// class and padding of a frame whose type and p payload bytes are in place and answers the frame length,
// HidCommandSm enciphers the len-byte APDU at frame + 3 in place into a link payload and answers the
// payload length; both answer 0 when it does not fit.
constexpr u32 kHidFrameRoom = 4112;
QE_API u32 HidCommandZOzuvCos(BlkHidConnTag *conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 HidCommandGMCos(BlkHidConnTag *conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 HidFeatureZOzuvCOS(BlkHidConnTag *conn, u8 *answer, u8 *frame, u32 frameLength);
QE_API u32 HidUnpackResponseZOzuvCOS(const BlkHidConnTag *conn, u8 *out, u32 *outLen, u8 *answer);
QE_API u32 HidPackCommandZOzuvCOS(u8 *frame, u32 payloadLength);
QE_API u32 HidNegotiateKey(BlkHidConnTag *conn);
QE_API u32 HidCommandSm(const BlkHidConnTag *conn, u8 *frame, u32 len);

}  // namespace QeUsb
