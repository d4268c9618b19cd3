#include "karnelo/UsbVendorScan.h"

#include <libusb.h>

#ifdef ORVESSA_SIMULATOR
#include "platform/usb/usb_backend.h"
#endif

namespace Tokra {

namespace {

int ScanLibusb(u16 vendorId) {
  libusb_context* context = nullptr;
  // A start that failed leaves no context; libusb_exit would act on the process-wide default one instead.
  if (libusb_init(&context) != 0) return -1;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  int result = -1;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) break;
    if (descriptor.idVendor == vendorId) {
      result = 0;
      break;
    }
  }
  if (count >= 0 && devices != nullptr) libusb_free_device_list(devices, 1);
  libusb_exit(context);
  return result;
}

#ifdef ORVESSA_SIMULATOR
// The emulator host's virtual bus, listed once; an absent host is an empty bus.
int ScanVirtualBus(u16 vendorId) {
  for (const talv::usb::UsbDeviceInfo& device : talv::usb::CreateVirtualBusBackend()->Enumerate()) {
    if (device.vendorId == vendorId) return 0;
  }
  return -1;
}
#endif

}  // namespace

int ScanForVendorDevice(u16 vendorId) {
#ifdef ORVESSA_SIMULATOR
  if (talv::usb::VirtualBusChosen()) return ScanVirtualBus(vendorId);
#endif
  return ScanLibusb(vendorId);
}

}  // namespace Tokra
