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
u32 HidSetFeature(CQeUsbDeviceHid *device, const u8 *data, u32 len);
u32 HidGetFeature(CQeUsbDeviceHid *device, u8 *buf, u32 len, u32 *received);

// The two framings: the variable-length one for Fat tokens, the 64-byte one for every other token type.
u32 HidCommandZOzuvCos(BlkHidConnTag &conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 HidCommandGMCos(BlkHidConnTag &conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

}  // namespace QeUsb
