// Scripted stand-in for the libusb entry points that KRN_TALV_Dll calls. The test program exports these
// definitions, so the library loaded with dlopen binds to them instead of the system's libusb.
#pragma once

#include <cstdint>
#include <vector>

namespace fake_libusb {

struct Bus {
  int initResult = 0;                // libusb_init's answer
  long listResult = 0;               // < 0: libusb_get_device_list fails with it; otherwise ignored
  std::vector<uint16_t> vendors;     // one device per entry, in list order
  int failDescriptorAt = -1;         // index whose descriptor read fails
  void (*whileListing)() = nullptr;  // called inside libusb_get_device_list
};

struct Calls {
  int init = 0;
  int exit = 0;
  int listsTaken = 0;
  int listsFreed = 0;
  int descriptorsRead = 0;
};

void Script(const Bus& bus);
const Calls& Seen();

}  // namespace fake_libusb
