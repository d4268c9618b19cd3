/*
 * Packs a device's place on the bus into one number and picks the backend the process uses.
 */
#include "platform/usb/usb_backend.h"

#include <cstdlib>
#include <cstring>

namespace talv::usb {

uint64_t EncodeLocationId(uint8_t bus, const uint8_t *ports, int portCount) {
  uint64_t location = uint64_t(bus) << 24;
  int shift = 20;
  for (int i = 0; i < portCount && shift >= 0; ++i, shift -= 4) {
    // Ends the path here, dropping deeper ports too: bus 2 with ports 3.17.1 gives 0x02300000.
    if (ports[i] > 0x0F) break;
    location |= uint64_t(ports[i]) << shift;
  }
  return location;
}

#ifdef ORVESSA_SIMULATOR
bool VirtualBusChosen() {
  const char *choice = std::getenv("ORVESSA_USB_BACKEND");
  return choice != nullptr && std::strcmp(choice, "virtual") == 0;
}
#endif

std::unique_ptr<IUsbBackend> CreateUsbBackend() {
#ifdef ORVESSA_SIMULATOR
  if (VirtualBusChosen()) return CreateVirtualBusBackend();
#endif
  return CreateLibusbBackend();
}

}  // namespace talv::usb
