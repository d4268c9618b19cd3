/*
 * Turns a '+'-separated interface list into a virtual device whose interfaces all speak to one
 * shared card. Each name appends a descriptor and its adapter together, so both lists keep the
 * same order as the interface numbers. A refusal returns no device and writes the reason if
 * `error` is not null.
 */
#include "sim/usbhost/card_device.h"

#include <set>
#include <sstream>

#include "sim/usbhost/framing_adapters.h"

namespace talv::usbhost {

std::optional<VirtualDevice> MakeCardDevice(std::shared_ptr<VirtualCard> card, const CardDeviceKinds &kinds,
                                            const std::string &interfaces, std::string *error, uint16_t vid,
                                            uint16_t pid) {
  VirtualDevice device;
  device.descriptor.vendorId = vid;
  device.descriptor.productId = pid;
  std::set<std::string> seen;
  std::stringstream list(interfaces);
  std::string name;
  uint8_t number = 0;
  // An empty list yields no name at all, while "hid++ccid" yields an empty one between the signs.
  while (std::getline(list, name, '+')) {
    if (!seen.insert(name).second) {
      if (error) *error = "interface named twice: " + name;
      return std::nullopt;
    }
    if (name == "hid") {
      device.descriptor.interfaces.push_back(HidInterfaceDescriptor(number));
      device.interfaces.push_back(kinds.hid(card));
    } else if (name == "ccid") {
      device.descriptor.interfaces.push_back(CcidInterfaceDescriptor(number));
      device.interfaces.push_back(MakeCcidInterface(card));
    } else if (name == kinds.scsiName) {
      device.descriptor.interfaces.push_back(MassStorageInterfaceDescriptor(number));
      device.interfaces.push_back(kinds.scsi(card));
    } else {
      if (error) *error = "unknown interface: " + name;
      return std::nullopt;
    }
    ++number;
  }
  // Checked after the loop, so the order of the two names does not matter.
  if (seen.count("ccid") && seen.count(kinds.scsiName)) {
    if (error) *error = std::string("ccid and ") + kinds.scsiName + " share their endpoints; plug them as two tokens";
    return std::nullopt;
  }
  if (device.interfaces.empty()) {
    if (error) *error = "no interface";
    return std::nullopt;
  }
  return device;
}

}  // namespace talv::usbhost
