/*
 * Answers the libusb entry points from a scripted Bus and tallies the calls in a Calls. A test
 * calls Script first, which also clears the tally, then runs the code under test and reads Seen.
 * Script, tally and device list are unguarded process-wide globals, so a script stays in force
 * until the next one replaces it.
 */
#include "tests/karnelo/fake_libusb.h"

#include <libusb.h>

namespace fake_libusb {

namespace {
Bus g_bus;
Calls g_calls;
int g_context;  // stands for the one context the fake hands out
std::vector<libusb_device*> g_list;
}  // namespace

void Script(const Bus& bus) {
  g_bus = bus;
  g_calls = Calls{};
}

const Calls& Seen() { return g_calls; }

}  // namespace fake_libusb

using namespace fake_libusb;

#define FAKE_LIBUSB_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_LIBUSB_EXPORT int libusb_init(libusb_context** context) {
  ++g_calls.init;
  if (g_bus.initResult != 0) return g_bus.initResult;
  *context = reinterpret_cast<libusb_context*>(&g_context);
  return 0;
}

FAKE_LIBUSB_EXPORT void libusb_exit(libusb_context* context) {
  if (context == reinterpret_cast<libusb_context*>(&g_context)) ++g_calls.exit;
}

FAKE_LIBUSB_EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  if (g_bus.whileListing != nullptr) g_bus.whileListing();
  if (g_bus.listResult < 0) return g_bus.listResult;
  // Each device is a pointer to its index in the script.
  g_list.assign(g_bus.vendors.size() + 1, nullptr);
  // The index is stored plus one, so device 0 becomes pointer 1 and cannot be mistaken for the
  // null that ends the list.
  for (size_t i = 0; i < g_bus.vendors.size(); ++i)
    g_list[i] = reinterpret_cast<libusb_device*>(static_cast<uintptr_t>(i + 1));
  *list = g_list.data();
  // Counted only when a list was really handed out, so a test can compare it with listsFreed.
  ++g_calls.listsTaken;
  return static_cast<ssize_t>(g_bus.vendors.size());
}

FAKE_LIBUSB_EXPORT void libusb_free_device_list(libusb_device** list, int unref) {
  if (list == g_list.data() && unref == 1) ++g_calls.listsFreed;
}

FAKE_LIBUSB_EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
  ++g_calls.descriptorsRead;
  // Undoes the plus one: pointer 2 is vendors[1]. A null device gives -1, which equals the default
  // failDescriptorAt and so reads as an I/O error.
  const auto index = static_cast<int>(reinterpret_cast<uintptr_t>(device)) - 1;
  if (index == g_bus.failDescriptorAt) return LIBUSB_ERROR_IO;
  *descriptor = libusb_device_descriptor{};
  descriptor->idVendor = g_bus.vendors.at(static_cast<size_t>(index));
  descriptor->idProduct = 0x0001;
  return 0;
}
