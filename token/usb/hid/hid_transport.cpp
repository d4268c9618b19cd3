// Transport kind 1: APDUs in HID feature reports on a token's HID interface.
#include "token/usb/hid/hid_connection.h"
#include "token/usb/transport_shell.h"
#include "token/usb/usb_transports.h"

namespace QeUsb {

QE_API u32 HidSetFeature(CQeUsbDeviceHid *device, const u8 *data, u32 len) {
  return device == nullptr ? DRV_ERR_DEVICE_GONE : device->TransmitSet(data, len, kHidFeatureTimeoutMs);
}

// The count starts at 0 and is stored even when the read fails or there is no device, so the
// caller's variable is set on every path.
u32 HidGetFeature(CQeUsbDeviceHid *device, u8 *buf, u32 len, u32 *received) {
  u32 got = 0;
  u32 rc = device == nullptr ? DRV_ERR_DEVICE_GONE : device->GetReport(buf, len, kHidFeatureTimeoutMs, got);
  if (received != nullptr) *received = got;
  return rc;
}

QE_API u32 HidGetFeature(CQeUsbDeviceHid *device, u8 *buf, u32 len) { return HidGetFeature(device, buf, len, nullptr); }

namespace {

bool HidSkipInterface(u32 vidPid, u32 interfaceNumber) { return HidCheckInterface(vidPid, interfaceNumber) != 0; }

BlkHidConnTag *MakeHidConnection(CQeUsbDeviceHid *device, u32 tokenType) {
  auto *conn = new BlkHidConnTag;
  conn->device = device;
  conn->tokenType = tokenType;
  // Both framings reach the device through these two pointers. HidGetFeature is overloaded, and
  // the type of getFeature picks the form with the received count, which the framings check before
  // they trust an answer's length.
  conn->setFeature = HidSetFeature;
  conn->getFeature = HidGetFeature;
  return conn;
}

// Disconnect, and Final for a connection left open, wipe the link session of the connection they close.
void ForgetLinkSessionOnClose(BlkHidConnTag &conn) { conn.ForgetLinkSession(); }

TransportShell<BlkHidConnTag> gs_hid({
    .deviceClass = USB_CLASS_HID,
    .kind = DRV_TRANSPORT_HID,
    .makeConnection = MakeHidConnection,
    .unknownHandleResult = DRV_ERR_DEVICE_GONE,
    .skipInterface = HidSkipInterface,
    .pathAccepted = PathHasVidPid,
    .onDisconnect = ForgetLinkSessionOnClose,
});

}  // namespace

// Composite tokens whose PID has its top four bits set are used through interface 0 only.
QE_API u32 HidCheckInterface(u32 vidPid, u32 interfaceNumber) {
  // The low half of vidPid is the PID: for 0x1234F001 interface 1 is skipped and interface 0 kept,
  // while PID 0x0F01 keeps both.
  return (vidPid & 0xF000) == 0xF000 && interfaceNumber != 0 ? DRV_ERR_INTERFACE_SKIPPED : 0;
}

}  // namespace QeUsb

using namespace QeUsb;

QE_API u32 DrvHidInit() { return gs_hid.Init(); }
QE_API u32 DrvHidFinal() { return gs_hid.Final(); }

QE_API u32 DrvHidList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
  return gs_hid.List(check, insert, context);
}

QE_API u32 DrvHidConnect(const char *path, u32 tokenType, u64 *connection) {
  return gs_hid.Connect(path, tokenType, connection);
}

QE_API u32 DrvHidCheckDev(u64 connection) { return gs_hid.CheckDev(connection); }
QE_API u32 DrvHidDisconnect(u64 connection) { return gs_hid.Disconnect(connection); }

QE_API u32 DrvHidSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return gs_hid.WithConnection(connection, [&](BlkHidConnTag &conn) {
    // The token type stored at connect picks the framing for each command. Only the Fat framing
    // acts on mode, which asks for link encryption; the 64-byte one ignores it.
    return conn.tokenType == TOKEN_TYPE_FAT ? HidCommandZOzuvCos(conn, mode, apdu, len, resp, respLen)
                                            : HidCommandGMCos(conn, mode, apdu, len, resp, respLen);
  });
}

// A reset sent through DrvHidSendApdu gets the same choice of framing; both take a null APDU as
// the reset and deliver the answer without splitting off a status word.
QE_API u32 DrvHidReset(u64 connection, u8 *atr, u32 *atrLen) {
  return ResetInto(DrvHidSendApdu, connection, atr, atrLen);
}
