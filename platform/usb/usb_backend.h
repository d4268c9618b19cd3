// The USB backend under the token device manager: enumeration, hot-plug, and the transfers a token needs.
// Two implementations: libusb-1.0 on real hardware, and (with ORVESSA_SIMULATOR) the client of the token
// emulator host's virtual bus. Results are backend-neutral; the device classes map them to device codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talv::usb {

// Same values as talv::usbhost::TransferStatus: they travel on the virtual bus unchanged.
enum class UsbStatus : int32_t {
  Ok = 0,
  NoDevice = 1,
  Timeout = 2,
  Stall = 3,
  Busy = 4,
  Io = 5,
  Invalid = 6,
  Overflow = 7,
};

struct UsbEndpoint {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bits 0-1: transfer type (2 = bulk)

  bool IsBulk() const { return (attributes & 3) == 2; }
  bool IsIn() const { return (address & 0x80) != 0; }
};

struct UsbInterface {
  uint8_t number = 0;
  uint8_t interfaceClass = 0;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  std::vector<UsbEndpoint> endpoints;
};

struct UsbDeviceInfo {
  uint64_t sessionId = 0;   // made up by the backend at arrival; a device plugged again gets a new one
  uint64_t locationId = 0;  // bus in the top byte, then one nibble per port (EncodeLocationId)
  uint8_t bus = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::vector<UsbInterface> interfaces;
};

// Location id from a bus number and a port path: bus 1, ports 4.1 give 0x01410000. Ports above 15 and
// levels beyond the sixth cannot be written in a nibble each and are left out.
uint64_t EncodeLocationId(uint8_t bus, const uint8_t *ports, int portCount);

// One opened USB device, shared by the device objects of its interfaces.
class IUsbDeviceHandle {
 public:
  virtual ~IUsbDeviceHandle() = default;
  // `actual` receives the bytes moved in the data stage.
  virtual UsbStatus Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                            uint16_t length, unsigned timeoutMs, int *actual) = 0;
  virtual UsbStatus Claim(uint8_t interfaceNumber) = 0;
  virtual UsbStatus Release(uint8_t interfaceNumber) = 0;
  virtual UsbStatus Bulk(uint8_t endpoint, uint8_t *data, int length, unsigned timeoutMs, int *actual) = 0;
  virtual UsbStatus ClearHalt(uint8_t endpoint) = 0;
  // Largest data stage of one control transfer this backend can carry.
  virtual uint32_t MaxControlLength() const = 0;
};

class IUsbBackend {
 public:
  using ArrivalHandler = std::function<void(const UsbDeviceInfo &)>;
  using RemovalHandler = std::function<void(uint64_t sessionId)>;

  virtual ~IUsbBackend() = default;
  // Starts the event thread that calls the handlers on arrivals and removals (devices present at start are
  // reported as arrivals too). A machine without a USB bus is an empty bus, not a failure. Handlers may be
  // called for a device twice, or for a removal of a device never reported.
  virtual UsbStatus Start(ArrivalHandler arrived, RemovalHandler left) = 0;
  // Stops the event thread; no handler runs after it returns. Must not be called from a handler.
  virtual void Stop() = 0;
  virtual std::vector<UsbDeviceInfo> Enumerate() = 0;
  virtual std::shared_ptr<IUsbDeviceHandle> Open(uint64_t sessionId) = 0;
};

// The backend of this process: the virtual bus when compiled with ORVESSA_SIMULATOR and the environment
// variable ORVESSA_USB_BACKEND is "virtual", otherwise libusb.
std::unique_ptr<IUsbBackend> CreateUsbBackend();
std::unique_ptr<IUsbBackend> CreateLibusbBackend();
#ifdef ORVESSA_SIMULATOR
// Whether the environment chooses the virtual bus (ORVESSA_USB_BACKEND is "virtual").
bool VirtualBusChosen();
// Client of the emulator host at `socketPath` (empty: the default path, see VirtualBusSocketPath).
std::unique_ptr<IUsbBackend> CreateVirtualBusBackend(const std::string &socketPath = {});
#endif

}  // namespace talv::usb
