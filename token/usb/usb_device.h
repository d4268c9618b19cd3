// One USB interface of a token, as the transports see it: a device object per interface, created by the
// device manager on arrival and borrowed by reference. Subclasses move bytes the way their interface class
// does: HID feature reports on the control pipe, CCID messages and mass-storage blocks on bulk pipes.
#pragma once

#include <memory>
#include <vector>

#include "platform/usb/usb_backend.h"
#include "token/usb/qe_ref.h"

namespace QeUsb {

enum EnUsbClassCodeTag : u32 { USB_CLASS_HID = 0x03, USB_CLASS_SCSI = 0x08, USB_CLASS_CCID = 0x0B };

// Description of one USB interface, built on arrival and copied into its device object.
struct BlkUsbDeviceTag {
  std::shared_ptr<talv::usb::IUsbDeviceHandle> device;  // shared by the interfaces of one USB device
  std::vector<talv::usb::UsbEndpoint> endpoints;
  u64 locationId = 0;
  u32 busNumber = 0;
  u32 interfaceClass = 0;
  char rootPath[1024] = {};
  char path[1024] = {};
  u8 interfaceNumber = 0;
  u8 claimed = 0;
  u8 bulkOut = 0;
  u8 bulkIn = 0;
  u16 vid = 0;
  u16 pid = 0;
};

class IQeUsbDevice : public virtual IQeRef {
 public:
  virtual bool AssignDevice(const BlkUsbDeviceTag &tag) = 0;
  virtual const char *GetPathName() = 0;
  virtual const char *GetRootPathName() = 0;
  virtual u32 GetVidPid() = 0;
  virtual u32 GetInterfaceNumber() = 0;
  virtual u64 GetLocationId() = 0;
  virtual u32 GetBusNumber() = 0;
  virtual u32 GetInterfaceClass() = 0;
  virtual u32 Open() = 0;
  virtual u32 Close() = 0;
  virtual u32 TransmitSet(const u8 *data, u32 len, u32 timeoutMs) = 0;
  // len in: room of buf; out: bytes received where the class reports it (CCID, mass storage).
  virtual u32 TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) = 0;
};

// The device classes are exported under their C++ names (the members named in exports.txt).
class QE_CXX_API CQeUsbDevice : public IQeUsbDevice, public CQeRef {
 public:
  bool AssignDevice(const BlkUsbDeviceTag &tag) override;
  // Each getter answers an empty text or 0 while the object holds no valid tag.
  const char *GetPathName() override;
  const char *GetRootPathName() override;
  u32 GetVidPid() override;
  u32 GetInterfaceNumber() override;
  u64 GetLocationId() override;
  u32 GetBusNumber() override;
  u32 GetInterfaceClass() override;
  u32 Open() override;
  u32 Close() override;

  static bool IsValid(const BlkUsbDeviceTag &tag);
  // Backend result → device code; a write failure and a read failure have their own codes. `stalled` is set
  // when the endpoint stalled and must be cleared.
  static u32 ConvertResult(talv::usb::UsbStatus status, bool isWrite, bool &stalled);

 protected:
  // Claims the interface and finds its bulk-out and bulk-in endpoints (once).
  u32 ClaimInterface(BlkUsbDeviceTag &tag);
  u32 ReleaseInterface();
  u32 BulkTransfer(u8 endpoint, u8 *data, u32 len, u32 timeoutMs, u32 *actual, bool isWrite);

  BlkUsbDeviceTag m_blkDevice;
};

class QE_CXX_API CQeUsbDeviceHid : public CQeUsbDevice {
 public:
  u32 Open() override;
  u32 Close() override;
  // SET_REPORT of a feature report; data[0] is the report id.
  u32 TransmitSet(const u8 *data, u32 len, u32 timeoutMs) override;
  // GET_REPORT of the feature report whose id the caller put into buf[0]; len is left as it was.
  u32 TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) override;
  // The same, also telling how many bytes the token sent.
  u32 GetReport(u8 *buf, u32 len, u32 timeoutMs, u32 &received);
};

class QE_CXX_API CQeUsbDeviceScsi : public CQeUsbDevice {
 public:
  u32 Open() override;
  u32 Close() override;
  u32 TransmitSet(const u8 *data, u32 len, u32 timeoutMs) override;
  u32 TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) override;
  // Bulk-only reset recovery after a phase error: class reset request, then both halts cleared.
  u32 ResetRecovery(u32 timeoutMs);
};

class QE_CXX_API CQeUsbDeviceCcid : public CQeUsbDevice {
 public:
  static constexpr u32 kMaxCommand = 4102;
  static constexpr u32 kMaxAnswer = 4112;

  u32 Open() override;
  u32 Close() override;
  // One PC_to_RDR_XfrBlock with the data, or PC_to_RDR_IccPowerOn without data.
  u32 TransmitSet(const u8 *data, u32 len, u32 timeoutMs) override;
  // One answer, assembled over time extensions and chained parts.
  u32 TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) override;
  // Builds a command header and data into out (not used by the transports).
  static u32 PackCmd(u8 seq, const u8 *data, u32 len, bool more, u8 *out, u32 &outLen);

  u8 SequenceCounter() const { return m_u1Seq; }

 private:
  u32 WriteMessage(const u8 *message, u32 len, u32 timeoutMs);
  u32 ReadMessage(u8 *message, u32 &len, u32 timeoutMs);

  u8 m_u1Seq = 0;
};

}  // namespace QeUsb
