/*
 * Moves bytes between a transport and one USB interface through the backend handle kept in the
 * object's tag. AssignDevice has to supply a valid tag first: until then the getters answer
 * neutral values and the HID and mass-storage transfers report the device gone. HID talks on the
 * control pipe and claims nothing, while mass storage claims its interface in Open, which also
 * finds the bulk endpoints its later transfers use. Transfer statuses pass through ConvertResult,
 * which also tells the shared bulk path when a halted endpoint has to be cleared.
 */
#include "token/usb/usb_device.h"

#include "token/usb/usb_result.h"

namespace QeUsb {

using talv::usb::UsbStatus;

bool CQeUsbDevice::IsValid(const BlkUsbDeviceTag &tag) { return tag.device != nullptr; }

const char *CQeUsbDevice::GetPathName() { return IsValid(m_blkDevice) ? m_blkDevice.path : ""; }
const char *CQeUsbDevice::GetRootPathName() { return IsValid(m_blkDevice) ? m_blkDevice.rootPath : ""; }
// The vendor id fills the upper half: vid 0x1234 with pid 0x5678 gives 0x12345678. Filter matching
// uses the same layout.
u32 CQeUsbDevice::GetVidPid() { return IsValid(m_blkDevice) ? u32(m_blkDevice.vid) << 16 | m_blkDevice.pid : 0; }
u32 CQeUsbDevice::GetInterfaceNumber() { return IsValid(m_blkDevice) ? m_blkDevice.interfaceNumber : 0; }
u64 CQeUsbDevice::GetLocationId() { return IsValid(m_blkDevice) ? m_blkDevice.locationId : 0; }
u32 CQeUsbDevice::GetBusNumber() { return IsValid(m_blkDevice) ? m_blkDevice.busNumber : 0; }
u32 CQeUsbDevice::GetInterfaceClass() { return IsValid(m_blkDevice) ? m_blkDevice.interfaceClass : 0; }
u32 CQeUsbDevice::Open() { return 0; }
u32 CQeUsbDevice::Close() { return 0; }

bool CQeUsbDevice::AssignDevice(const BlkUsbDeviceTag &tag) {
  // A refused tag leaves the one assigned before untouched.
  if (!IsValid(tag)) return false;
  m_blkDevice = tag;
  return true;
}

// Stall and Overflow share one code, but only Stall sets the flag. A status without its own case,
// such as Io, becomes DRV_ERR_WRITE or DRV_ERR_READ by direction.
u32 CQeUsbDevice::ConvertResult(UsbStatus status, bool isWrite, bool &stalled) {
  stalled = false;
  switch (status) {
    case UsbStatus::Ok: return 0;
    case UsbStatus::NoDevice: return DRV_ERR_DEVICE_GONE;
    case UsbStatus::Timeout: return DRV_ERR_TIMEOUT;
    case UsbStatus::Stall: stalled = true; return DRV_ERR_TRANSFER;
    case UsbStatus::Overflow: return DRV_ERR_TRANSFER;
    default: return isWrite ? DRV_ERR_WRITE : DRV_ERR_READ;
  }
}

u32 CQeUsbDevice::ClaimInterface(BlkUsbDeviceTag &tag) {
  if (tag.device->Claim(tag.interfaceNumber) != UsbStatus::Ok) return DRV_ERR_CLAIM;
  // The flag means the endpoints are known, not that the interface is held now: ReleaseInterface
  // leaves it set, so a reopen claims again but skips the search.
  if (tag.claimed) return 0;
  u8 out = 0, in = 0;
  // The first bulk endpoint of each direction wins. With interrupt 0x81, bulk 0x02 and bulk 0x83,
  // out becomes 0x02 and in 0x83. Zero can mean "not found" because endpoint 0 is the control
  // pipe.
  for (const auto &e : tag.endpoints) {
    if (!e.IsBulk()) continue;
    if (e.IsIn() && in == 0) in = e.address;
    if (!e.IsIn() && out == 0) out = e.address;
    if (in != 0 && out != 0) break;
  }
  if (in == 0 || out == 0) {
    // The claim is undone here because WithDeviceOpen does not call Close after a failed Open.
    tag.device->Release(tag.interfaceNumber);
    return DRV_ERR_CLAIM;
  }
  tag.claimed = 1;
  tag.bulkOut = out;
  tag.bulkIn = in;
  return 0;
}

u32 CQeUsbDevice::ReleaseInterface() {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  m_blkDevice.device->Release(m_blkDevice.interfaceNumber);
  return 0;
}

u32 CQeUsbDevice::BulkTransfer(u8 endpoint, u8 *data, u32 len, u32 timeoutMs, u32 *actual, bool isWrite) {
  int moved = 0;
  UsbStatus s = m_blkDevice.device->Bulk(endpoint, data, int(len), timeoutMs, &moved);
  // The count is passed on even when the transfer failed. The tag is not checked here, so callers
  // test IsValid first.
  if (actual != nullptr) *actual = u32(moved);
  bool stalled = false;
  u32 rc = ConvertResult(s, isWrite, stalled);
  // A halted bulk endpoint refuses further transfers until it is cleared. The stalled transfer is
  // not repeated; its error still goes to the caller.
  if (stalled) m_blkDevice.device->ClearHalt(endpoint);
  return rc;
}

// ---- HID ----

u32 CQeUsbDeviceHid::Open() { return IsValid(m_blkDevice) ? 0 : DRV_ERR_DEVICE_GONE; }
u32 CQeUsbDeviceHid::Close() { return IsValid(m_blkDevice) ? 0 : DRV_ERR_DEVICE_GONE; }

// Requests go to the HID interface's own number, which composite tokens need.
u32 CQeUsbDeviceHid::TransmitSet(const u8 *data, u32 len, u32 timeoutMs) {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  if (data == nullptr || len == 0 || len > m_blkDevice.device->MaxControlLength()) return DRV_ERR_PARAM;
  int moved = 0;
  // The value field holds the feature report type in its high byte and the report id in its low
  // byte, so id 0x02 gives 0x0302.
  UsbStatus s = m_blkDevice.device->Control(0x21, 0x09, u16(0x0300 | data[0]), m_blkDevice.interfaceNumber,
                                            const_cast<u8 *>(data), u16(len), timeoutMs, &moved);
  bool stalled = false;  // the control pipe clears its own stall at the next request
  return ConvertResult(s, true, stalled);
}

u32 CQeUsbDeviceHid::GetReport(u8 *buf, u32 len, u32 timeoutMs, u32 &received) {
  received = 0;
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  if (buf == nullptr || len == 0 || len > m_blkDevice.device->MaxControlLength()) return DRV_ERR_PARAM;
  int moved = 0;
  // The id is read from buf[0] before the answer overwrites the buffer.
  UsbStatus s = m_blkDevice.device->Control(0xA1, 0x01, u16(0x0300 | buf[0]), m_blkDevice.interfaceNumber, buf,
                                            u16(len), timeoutMs, &moved);
  received = u32(moved);
  bool stalled = false;
  return ConvertResult(s, false, stalled);
}

u32 CQeUsbDeviceHid::TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) {
  u32 received = 0;
  return GetReport(buf, len, timeoutMs, received);
}

// ---- mass storage ----

u32 CQeUsbDeviceScsi::Open() { return IsValid(m_blkDevice) ? ClaimInterface(m_blkDevice) : DRV_ERR_DEVICE_GONE; }
u32 CQeUsbDeviceScsi::Close() { return ReleaseInterface(); }

u32 CQeUsbDeviceScsi::TransmitSet(const u8 *data, u32 len, u32 timeoutMs) {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  if (data == nullptr || len == 0) return DRV_ERR_PARAM;
  return BulkTransfer(m_blkDevice.bulkOut, const_cast<u8 *>(data), len, timeoutMs, nullptr, true);
}

u32 CQeUsbDeviceScsi::TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  if (buf == nullptr) return DRV_ERR_PARAM;
  u32 got = 0;
  u32 rc = BulkTransfer(m_blkDevice.bulkIn, buf, len, timeoutMs, &got, false);
  // len is overwritten on failure too, so a caller that retries must set it to the buffer's room
  // again.
  len = got;
  return rc;
}

u32 CQeUsbDeviceScsi::ResetRecovery(u32 timeoutMs) {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  int moved = 0;
  UsbStatus s =
      m_blkDevice.device->Control(0x21, 0xFF, 0, m_blkDevice.interfaceNumber, nullptr, 0, timeoutMs, &moved);
  // Both halts are cleared even if the reset request failed, and only the request's own status is
  // returned. The endpoint addresses come from an earlier successful Open.
  m_blkDevice.device->ClearHalt(m_blkDevice.bulkIn);
  m_blkDevice.device->ClearHalt(m_blkDevice.bulkOut);
  bool stalled = false;
  return ConvertResult(s, true, stalled);
}

}  // namespace QeUsb
