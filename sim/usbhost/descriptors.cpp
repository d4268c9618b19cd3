/*
 * Builds the interface descriptors the adapters are listed under. CCID and mass storage share one
 * layout, bulk endpoints 0x01 and 0x82 with 64-byte packets; HID lists no endpoints, since feature
 * reports use control transfers.
 */
#include "sim/usbhost/virtual_device.h"

namespace talv::usbhost {

namespace {
InterfaceDescriptor BulkPair(uint8_t number, uint8_t cls, uint8_t subClass, uint8_t protocol) {
  return InterfaceDescriptor{number, cls, subClass, protocol, {{0x01, 2, 64}, {0x82, 2, 64}}};
}
}  // namespace

InterfaceDescriptor HidInterfaceDescriptor(uint8_t number) {
  return InterfaceDescriptor{number, kClassHid, 0, 0, {}};
}
InterfaceDescriptor CcidInterfaceDescriptor(uint8_t number) { return BulkPair(number, kClassCcid, 0, 0); }
InterfaceDescriptor MassStorageInterfaceDescriptor(uint8_t number) {
  return BulkPair(number, kClassMassStorage, 0x06, 0x50);  // SCSI transparent, bulk-only
}

}  // namespace talv::usbhost
