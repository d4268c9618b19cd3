// Finding the token among the system's SCSI generic devices: sysfs lists each /dev/sgN with its device
// type, its INQUIRY vendor, the block device that goes with it (srN for an optical drive) and, for a USB
// device, the USB device above it.
#pragma once

#include <string>
#include <vector>

#include "vemora/vm_types.h"

namespace vemora {

struct ScsiCandidate {
  std::string genericName;  // sgN
  std::string blockName;    // srN
  bool usbKnown = false;    // the device sits on a USB device whose ids are below
  u16 usbVendor = 0;
  u16 usbProduct = 0;
};

constexpr const char kTokenScsiVendor[] = "ZIRIRAVO";
constexpr int kScsiTypeOptical = 5;

// The optical-drive devices below `sysfsRoot` (normally /sys) whose vendor is the token's, in the order of
// their names. A block name that is not there yet is looked for five times, 0.3 s apart; a device without
// one is left out. `found` is false when the system lists no SCSI generic devices at all.
std::vector<ScsiCandidate> findScsiTokens(const std::string &sysfsRoot, bool &found);

}  // namespace vemora
