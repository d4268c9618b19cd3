// USB mass-storage bulk-only transport: a 31-byte command block wrapper, an optional data stage, and a
// 13-byte status wrapper that must echo the wrapper's tag.
#pragma once

#include "token/usb/usb_device.h"

namespace QeUsb {

struct BlkScsiConnTag;
// Command with a data-out stage. Failures keep their device codes; a bad or failing status wrapper gives
// 0xE0601008. `delivered` tells whether the data reached the token (a retry would then run it twice).
typedef u32 (*PFN_ScsiSet)(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, const u8 *data,
                           u32 dataLen, u32 *status, bool *delivered);
// Command with a data-in stage; *length in: room, out: bytes received.
typedef u32 (*PFN_ScsiGet)(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, u8 *buf,
                           u32 *length, u32 *status);
typedef u32 (*PFN_ScsiFraming)(BlkScsiConnTag &conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

struct BlkScsiConnTag {
  CQeUsbDeviceScsi *device = nullptr;
  u32 tokenType = 0;
  PFN_ScsiSet set = nullptr;
  PFN_ScsiGet get = nullptr;
  PFN_ScsiFraming framing = nullptr;
};

// The framings send through ScsiSetTracked, which also tells whether the data stage reached the token;
// ScsiSet is the same exchange for callers that do not retry.
u32 ScsiSetTracked(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, const u8 *data,
                   u32 dataLen, u32 *status, bool *delivered);
QE_API u32 ScsiSet(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, const u8 *data, u32 dataLen,
                   u32 *status);
QE_API u32 ScsiGet(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, u8 *buf, u32 *length,
                   u32 *status);

// The framings, picked by token type: Fat (any type but 2 and 5), GM (2), software boot loader (5).
u32 QeScsiCommand(BlkScsiConnTag &conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 GmScsiCommand(BlkScsiConnTag &conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 SwBootScsiCommand(BlkScsiConnTag &conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
// The framings under their own names, for other software: 0xE0601004 without a connection.
QE_API u32 QeScsiCommand(BlkScsiConnTag *conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 GmScsiCommand(BlkScsiConnTag *conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 SwBootScsiCommand(BlkScsiConnTag *conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

}  // namespace QeUsb
