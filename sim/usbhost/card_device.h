// A token device of one card family from an interface list such as "hid+ccid": the family names its HID
// framing and its mass-storage interface; the CCID interface is the same for every family.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/usbhost/virtual_card.h"
#include "sim/usbhost/virtual_device.h"

namespace talv::usbhost {

struct CardDeviceKinds {
  std::shared_ptr<VirtualInterface> (*hid)(std::shared_ptr<VirtualCard>);
  const char *scsiName;  // the interface list's name of the mass-storage interface
  std::shared_ptr<VirtualInterface> (*scsi)(std::shared_ptr<VirtualCard>);
};

// Interfaces are numbered in the list's order; a name given twice, an unknown name, an empty list, or CCID
// together with mass storage (both would sit on bulk endpoints 01 and 82) is refused with a reason.
std::optional<VirtualDevice> MakeCardDevice(std::shared_ptr<VirtualCard> card, const CardDeviceKinds &kinds,
                                            const std::string &interfaces, std::string *error, uint16_t vid,
                                            uint16_t pid);

}  // namespace talv::usbhost
