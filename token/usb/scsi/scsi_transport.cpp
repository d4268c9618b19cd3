// Transport kind 4: APDUs in vendor SCSI commands over the mass-storage bulk-only transport.
#include "token/usb/scsi/bulk_only.h"
#include "token/usb/transport_common.h"
#include "token/usb/usb_transports.h"

namespace QeUsb {
namespace {

TransportManager gs_scsiManager;
ConnectionRegistry<BlkScsiConnTag> gs_scsiConnections;

PFN_ScsiFraming FramingOf(u32 tokenType) {
  return tokenType == TOKEN_TYPE_SWBOOT ? SwBootScsiCommand : tokenType == TOKEN_TYPE_GM ? GmScsiCommand : QeScsiCommand;
}

}  // namespace
}  // namespace QeUsb

using namespace QeUsb;

QE_API u32 DrvScsiInit() { return gs_scsiManager.Init(); }

QE_API u32 DrvScsiFinal() {
  for (BlkScsiConnTag *conn : gs_scsiConnections.TakeAll()) {
    if (conn->device != nullptr) conn->device->Release();
    delete conn;
  }
  return gs_scsiManager.Final();
}

QE_API u32 DrvScsiList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
  return gs_scsiManager.List(USB_CLASS_SCSI, DRV_TRANSPORT_SCSI, check, insert, context);
}

QE_API u32 DrvScsiConnect(const char *path, u32 tokenType, u64 *connection) {
  if (gs_scsiManager.Get() == nullptr) return DRV_ERR_NO_MANAGER;
  if (path == nullptr || connection == nullptr) return DRV_ERR_PARAM;
  IQeUsbDevice *device = nullptr;
  if (u32 rc = gs_scsiManager.Find(path, device); rc != 0) return rc;
  auto *scsi = dynamic_cast<CQeUsbDeviceScsi *>(device);
  if (scsi == nullptr) {
    device->Release();
    return DRV_ERR_DEVICE_GONE;
  }
  *connection = gs_scsiConnections.Add(new BlkScsiConnTag{scsi, tokenType, ScsiSet, ScsiGet, FramingOf(tokenType)});
  return 0;
}

QE_API u32 DrvScsiCheckDev(u64 connection) {
  if (gs_scsiManager.Get() == nullptr) return DRV_ERR_NO_MANAGER;
  BlkScsiConnTag *conn = gs_scsiConnections.Find(connection);
  if (conn == nullptr || conn->device == nullptr) return DRV_ERR_PARAM;
  return gs_scsiManager.StillAttached(conn->device);
}

QE_API u32 DrvScsiDisconnect(u64 connection) {
  BlkScsiConnTag *conn = gs_scsiConnections.Remove(connection);
  if (conn == nullptr || conn->device == nullptr) {
    delete conn;
    return DRV_ERR_PARAM;
  }
  conn->device->Release();
  delete conn;
  return 0;
}

QE_API u32 DrvScsiSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if (respLen != nullptr) *respLen = 0;
  BlkScsiConnTag *conn = gs_scsiConnections.Find(connection);
  if (conn == nullptr || conn->device == nullptr || conn->set == nullptr || conn->get == nullptr ||
      conn->framing == nullptr)
    return DRV_ERR_PARAM;
  DeviceRef hold(conn->device);
  if (u32 rc = conn->device->Open(); rc != 0) return rc;
  u32 rc = conn->framing(*conn, apdu, len, resp, respLen);
  conn->device->Close();
  return rc;
}

QE_API u32 DrvScsiReset(u64 connection, u8 *atr, u32 *atrLen) {
  return DrvScsiSendApdu(connection, 0, nullptr, 0, atr, atrLen);
}
