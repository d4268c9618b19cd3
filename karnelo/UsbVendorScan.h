// Key presence by USB vendor id alone.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr u16 KARNELO_USB_VENDOR_ID = 0x3A52;

// 0 when a device of the vendor is on the bus, -1 when none is or USB cannot be read. Uses a private libusb
// context that it releases before answering. In simulator builds, when the environment chooses the virtual
// USB bus (as for the kit's other key libraries), it lists the emulator host's devices instead.
int ScanForVendorDevice(u16 vendorId);

}  // namespace Tokra
