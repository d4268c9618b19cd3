/*
 * Turns the identity and location of a USB interface into its two path names, stored in the tag
 * itself.
 */
#include "token/usb/device_path.h"

#include <cstdio>

namespace QeUsb {

void BuildDevicePathName(BlkUsbDeviceTag &tag) {
  char location[24];
  int digits = std::snprintf(location, sizeof location, "%llX", static_cast<unsigned long long>(tag.locationId));
  char even[26];
  // An odd digit count gets a leading zero: location 0x14200 prints as 5 digits and becomes
  // 014200.
  std::snprintf(even, sizeof even, "%s%s", digits % 2 != 0 ? "0" : "", location);
  std::snprintf(tag.rootPath, sizeof tag.rootPath, "IOUSB#Vid_%04X&Pid_%04X#Bus_%02x#Location_%s", tag.vid, tag.pid,
                tag.busNumber, even);
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "#Class=%02X,Interface=%02X", tag.interfaceClass, tag.interfaceNumber);
  std::snprintf(tag.path, sizeof tag.path, "%.900s%s", tag.rootPath, suffix);
}

}  // namespace QeUsb
