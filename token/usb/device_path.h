// Path names of USB interfaces: the device layer stores them in its device table and reads VID and PID back
// out of them, so their format is fixed.
#pragma once

#include "token/usb/usb_device.h"

namespace QeUsb {

// Fills tag.rootPath ("IOUSB#Vid_%04X&Pid_%04X#Bus_%02x#Location_<hex>", the location with an even number
// of upper-case digits) and tag.path (the root path and "#Class=%02X,Interface=%02X").
QE_CXX_API void BuildDevicePathName(BlkUsbDeviceTag &tag);

}  // namespace QeUsb
