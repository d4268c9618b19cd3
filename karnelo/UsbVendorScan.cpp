#include "karnelo/UsbVendorScan.h"

#include <libusb.h>

namespace Tokra {

int ScanForVendorDevice(u16 vendorId) {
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

}  // namespace Tokra
