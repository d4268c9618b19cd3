// Device side of the virtual USB bus: what a token implementation gives the emulator host.
//
// Two levels are offered. A `VirtualInterface` sees raw transfers (HID feature reports on the control pipe,
// bulk out and bulk in); a token that wants to speak a framing itself implements it. A `VirtualCard`
// (virtual_card.h) sees whole APDUs; the framing adapters of framing_adapters.h turn it into a
// `VirtualInterface` for the HID, CCID or mass-storage interface of a device.
//
// The host calls a device's interfaces from its serving threads, one transfer at a time per device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talv::usbhost {

using Bytes = std::vector<uint8_t>;

// Outcome of one transfer. The values travel on the wire unchanged (see platform/usb/usb_backend.h).
enum class TransferStatus : int32_t {
  Ok = 0,
  NoDevice = 1,  // device gone
  Timeout = 2,   // nothing arrived within the time-out
  Stall = 3,     // endpoint stalled (control: request refused)
  Busy = 4,      // interface claimed elsewhere
  Io = 5,        // other transfer failure
  Invalid = 6,   // request the bus cannot carry
  Overflow = 7,  // device sent more than asked for
};

// USB interface classes that the token middleware looks at.
enum : uint8_t { kClassHid = 0x03, kClassMassStorage = 0x08, kClassCcid = 0x0B };

// One 8-byte SETUP packet.
struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

class VirtualInterface {
 public:
  virtual ~VirtualInterface() = default;

  // HID SET_REPORT of a feature report; `report` starts with the report id.
  virtual TransferStatus SetFeatureReport(uint8_t reportId, std::span<const uint8_t> report) {
    return TransferStatus::Stall;
  }
  // HID GET_REPORT of a feature report; at most `maxLength` bytes go back in `report` (the host cuts longer
  // answers and reports Overflow).
  virtual TransferStatus GetFeatureReport(uint8_t reportId, uint16_t maxLength, Bytes &report) {
    return TransferStatus::Stall;
  }
  virtual TransferStatus BulkOut(uint8_t endpoint, std::span<const uint8_t> data) { return TransferStatus::Stall; }
  // At most `maxLength` bytes go back in `data`.
  virtual TransferStatus BulkIn(uint8_t endpoint, uint32_t maxLength, Bytes &data) { return TransferStatus::Stall; }
  // Any other control request addressed to this interface (for example the bulk-only mass-storage reset).
  // For a device-to-host request, `data` receives the answer; otherwise it holds the data stage.
  virtual TransferStatus OtherControl(const SetupPacket &setup, Bytes &data) { return TransferStatus::Stall; }
  // A halt of one of the interface's endpoints was cleared by the host.
  virtual void HaltCleared(uint8_t endpoint) {}
};

struct EndpointDescriptor {
  uint8_t address = 0;     // bit 7 set: device to host
  uint8_t attributes = 2;  // bits 0-1: 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 64;
};

struct InterfaceDescriptor {
  uint8_t number = 0;
  uint8_t interfaceClass = 0;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct DeviceDescriptor {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t bus = 1;
  std::vector<uint8_t> ports{1};  // port path from the root hub, at most 7 levels
  std::vector<InterfaceDescriptor> interfaces;
};

// A device as it is plugged into the host: descriptors and, per interface (same order), its implementation.
struct VirtualDevice {
  DeviceDescriptor descriptor;
  std::vector<std::shared_ptr<VirtualInterface>> interfaces;
};

// The usual descriptors of a token's interfaces: HID without endpoints (feature reports only), CCID and
// mass storage with one bulk-out endpoint 0x01 and one bulk-in endpoint 0x82.
InterfaceDescriptor HidInterfaceDescriptor(uint8_t number);
InterfaceDescriptor CcidInterfaceDescriptor(uint8_t number);
InterfaceDescriptor MassStorageInterfaceDescriptor(uint8_t number);

}  // namespace talv::usbhost
