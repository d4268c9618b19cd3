// Device side of the token framings: each adapter puts a `VirtualCard` behind one USB interface.
#pragma once

#include <memory>

#include "sim/usbhost/virtual_card.h"

namespace talv::usbhost {

// HID feature reports in the variable-length framing with length classes, status frames and the optional
// link encryption (tokens of the Fat family).
std::shared_ptr<VirtualInterface> MakeZOzuvHidInterface(std::shared_ptr<VirtualCard> card);
// HID feature reports in the 64-byte framing with sequence nibbles (tokens of the GM family).
std::shared_ptr<VirtualInterface> MakeGmHidInterface(std::shared_ptr<VirtualCard> card);
// CCID messages on bulk endpoints 0x01 / 0x82.
std::shared_ptr<VirtualInterface> MakeCcidInterface(std::shared_ptr<VirtualCard> card);
// Mass-storage bulk-only transport with the vendor command blocks of the Fat family ...
std::shared_ptr<VirtualInterface> MakeFatScsiInterface(std::shared_ptr<VirtualCard> card);
// ... and of the GM family.
std::shared_ptr<VirtualInterface> MakeGmScsiInterface(std::shared_ptr<VirtualCard> card);

// Knobs of the CCID adapter for tests of the host's assembly: answers are cut into chained parts of at most
// `chainPart` bytes (0 = never chain), and `timeExtensions` time-extension messages precede each answer.
struct CcidOptions {
  size_t chainPart = 0;
  int timeExtensions = 0;
};
std::shared_ptr<VirtualInterface> MakeCcidInterface(std::shared_ptr<VirtualCard> card, CcidOptions options);

}  // namespace talv::usbhost
