// Transport kind 1: APDUs in HID feature reports on a token's HID interface.
#include "token/usb/hid/hid_connection.h"
#include "token/usb/transport_common.h"
#include "token/usb/usb_transports.h"

namespace QeUsb {

u32 HidSetFeature(CQeUsbDeviceHid *device, const u8 *data, u32 len) {
  return device == nullptr ? DRV_ERR_DEVICE_GONE : device->TransmitSet(data, len, kHidFeatureTimeoutMs);
}

u32 HidGetFeature(CQeUsbDeviceHid *device, u8 *buf, u32 len, u32 *received) {
  u32 got = 0;
  u32 rc = device == nullptr ? DRV_ERR_DEVICE_GONE : device->GetReport(buf, len, kHidFeatureTimeoutMs, got);
  if (received != nullptr) *received = got;
  return rc;
}

namespace {

TransportManager gs_hidManager;
ConnectionRegistry<BlkHidConnTag> gs_hidConnections;

// Composite tokens whose PID has its top four bits set are used through interface 0 only.
bool HidSkipInterface(u32 vidPid, u32 interfaceNumber) { return (vidPid & 0xF000) == 0xF000 && interfaceNumber != 0; }

}  // namespace

u32 HidCheckInterface(u32 vidPid, u32 interfaceNumber) {
  return HidSkipInterface(vidPid, interfaceNumber) ? DRV_ERR_INTERFACE_SKIPPED : 0;
}

}  // namespace QeUsb

using namespace QeUsb;

QE_API u32 DrvHidInit() { return gs_hidManager.Init(); }

QE_API u32 DrvHidFinal() {
  for (BlkHidConnTag *conn : gs_hidConnections.TakeAll()) {
    if (conn->device != nullptr) conn->device->Release();
    delete conn;
  }
  return gs_hidManager.Final();
}

QE_API u32 DrvHidList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
  return gs_hidManager.List(USB_CLASS_HID, DRV_TRANSPORT_HID, check, insert, context, HidSkipInterface);
}

QE_API u32 DrvHidConnect(const char *path, u32 tokenType, u64 *connection) {
  if (gs_hidManager.Get() == nullptr) return DRV_ERR_NO_MANAGER;
  if (path == nullptr || connection == nullptr || !PathHasVidPid(path)) return DRV_ERR_PARAM;
  IQeUsbDevice *device = nullptr;
  if (u32 rc = gs_hidManager.Find(path, device); rc != 0) return rc;
  auto *hid = dynamic_cast<CQeUsbDeviceHid *>(device);
  if (hid == nullptr) {
    device->Release();
    return DRV_ERR_DEVICE_GONE;
  }
  auto *conn = new BlkHidConnTag;
  conn->device = hid;
  conn->tokenType = tokenType;
  conn->setFeature = HidSetFeature;
  conn->getFeature = HidGetFeature;
  *connection = gs_hidConnections.Add(conn);
  return 0;
}

QE_API u32 DrvHidCheckDev(u64 connection) {
  if (gs_hidManager.Get() == nullptr) return DRV_ERR_NO_MANAGER;
  BlkHidConnTag *conn = gs_hidConnections.Find(connection);
  if (conn == nullptr || conn->device == nullptr) return DRV_ERR_DEVICE_GONE;
  return gs_hidManager.StillAttached(conn->device);
}

QE_API u32 DrvHidDisconnect(u64 connection) {
  BlkHidConnTag *conn = gs_hidConnections.Remove(connection);
  if (conn == nullptr || conn->device == nullptr) {
    delete conn;
    return DRV_ERR_DEVICE_GONE;
  }
  conn->device->Release();
  conn->ForgetLinkSession();
  delete conn;
  return 0;
}

QE_API u32 DrvHidSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  BlkHidConnTag *conn = gs_hidConnections.Find(connection);
  if (conn == nullptr || conn->device == nullptr) return DRV_ERR_PARAM;
  DeviceRef hold(conn->device);
  return conn->tokenType == TOKEN_TYPE_FAT ? HidCommandZOzuvCos(*conn, mode, apdu, len, resp, respLen)
                                           : HidCommandGMCos(*conn, mode, apdu, len, resp, respLen);
}

QE_API u32 DrvHidReset(u64 connection, u8 *atr, u32 *atrLen) {
  return DrvHidSendApdu(connection, 0, nullptr, 0, atr, atrLen);
}
