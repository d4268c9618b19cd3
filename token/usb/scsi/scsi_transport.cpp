// Transport kind 4: APDUs in vendor SCSI commands over the mass-storage bulk-only transport.
#include "token/usb/scsi/bulk_only.h"
#include "token/usb/transport_shell.h"
#include "token/usb/usb_transports.h"

namespace QeUsb {
namespace {

PFN_ScsiFraming FramingOf(u32 tokenType) {
  if (tokenType == TOKEN_TYPE_SWBOOT) return SwBootScsiCommand;
  // Each framing name also has an overload taking a pointer. The casts pick the reference one,
  // which the conditional operator could not do by itself.
  return tokenType == TOKEN_TYPE_GM ? PFN_ScsiFraming(GmScsiCommand) : PFN_ScsiFraming(QeScsiCommand);
}

BlkScsiConnTag *MakeScsiConnection(CQeUsbDeviceScsi *device, u32 tokenType) {
  // The tracked variant is stored because the framings need its delivered flag to decide whether
  // they may send again.
  return new BlkScsiConnTag{device, tokenType, ScsiSetTracked, ScsiGet, FramingOf(tokenType)};
}

TransportShell<BlkScsiConnTag> gs_scsi({
    .deviceClass = USB_CLASS_SCSI,
    .kind = DRV_TRANSPORT_SCSI,
    .makeConnection = MakeScsiConnection,
});

}  // namespace
}  // namespace QeUsb

using namespace QeUsb;

QE_API u32 DrvScsiInit() { return gs_scsi.Init(); }
QE_API u32 DrvScsiFinal() { return gs_scsi.Final(); }

QE_API u32 DrvScsiList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
  return gs_scsi.List(check, insert, context);
}

QE_API u32 DrvScsiConnect(const char *path, u32 tokenType, u64 *connection) {
  return gs_scsi.Connect(path, tokenType, connection);
}

QE_API u32 DrvScsiCheckDev(u64 connection) { return gs_scsi.CheckDev(connection); }
QE_API u32 DrvScsiDisconnect(u64 connection) { return gs_scsi.Disconnect(connection); }

QE_API u32 DrvScsiSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  // Cleared first, so a call that fails before any answer arrives reports length 0.
  if (respLen != nullptr) *respLen = 0;
  return gs_scsi.WithConnection(connection, [&](BlkScsiConnTag &conn) -> u32 {
    // A connection lacking one of its functions is refused before the device is opened.
    if (conn.set == nullptr || conn.get == nullptr || conn.framing == nullptr) return DRV_ERR_PARAM;
    return WithDeviceOpen(*conn.device, [&] { return conn.framing(conn, apdu, len, resp, respLen); });
  });
}

QE_API u32 DrvScsiReset(u64 connection, u8 *atr, u32 *atrLen) {
  // ResetInto calls DrvScsiSendApdu with a null APDU of length 0, which the Fat and GM framings
  // take as a reset request.
  return ResetInto(DrvScsiSendApdu, connection, atr, atrLen);
}
