// The direct USB transport: reaches the token over its bulk endpoints when the monitor service is not
// installed (only to learn the key type). A table of four tokens found at enumeration, each connected by
// its entry number; commands go out in the bulk-only framing and the answer is polled for while the token
// says it has nothing yet. No secure messaging on this path.
//
// USB goes through the platform's backend (libusb, or the emulator host's virtual bus under the simulator
// option). libusb lets go of the kernel's mass-storage driver while interface 0 is claimed and binds it
// again at release, so the token's disk is away only for the span of a connection.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/usb_backend.h"
#include "vemora/transport/direct/direct_status.h"
#include "vemora/vm_types.h"

namespace vemora {

class VMUsbDirect {
 public:
  static constexpr u16 kVendorId = 0x2D94;
  static constexpr u16 kProductId = 0x6004;
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMaxAnswer = 1026;       // data and status word
  static constexpr unsigned kTransferTimeoutMs = 120000;

  using BackendFactory = std::function<std::unique_ptr<talv::usb::IUsbBackend>()>;

  // The process-wide instance.
  static VMUsbDirect &sharedInstance();
  // Where enumeration gets its backend; nullptr: the platform's choice (talv::usb::CreateUsbBackend).
  static void setBackendFactory(BackendFactory factory);

  // Resets every entry (closing any connection), lists the attached tokens and names them
  // "VEMO UKEYLX-470 0<n>" in table order.
  DirectStatus listNames(std::vector<std::string> &names);
  // Opens the first entry whose name is a prefix of `name` and claims its interface 0; the handle is the
  // entry number.
  DirectStatus connect(const std::string &name, unsigned long &handle);
  // NotConnected when the handle names no connected entry (nothing is done then).
  DirectStatus disconnect(unsigned long handle);
  // One command and its whole answer (data and status word), within the exchange limit of the settings.
  DirectStatus exchange(unsigned long handle, std::span<const u8> command, std::vector<u8> &answer);
  // A command with its status handling: 61xx fetches the answer with GET RESPONSE once. `data` is the
  // answer without its status word, `sw` the status word.
  DirectStatus sendCommand(unsigned long handle, std::span<const u8> command, std::vector<u8> &data, u16 &sw);

 private:
  struct Entry {
    bool used = false;
    bool open = false;
    std::string name;
    uint64_t session = 0;
    u8 in = 0, out = 0;
    unsigned long number = 0;
    std::shared_ptr<talv::usb::IUsbDeviceHandle> handle;
  };

  void resetAll();
  Entry *connectedEntry(unsigned long handle);
  std::unique_ptr<talv::usb::IUsbBackend> makeBackend();

  std::mutex mutex_;
  std::array<Entry, kEntries> entries_;
  std::unique_ptr<talv::usb::IUsbBackend> backend_;
};

// The IN and OUT endpoints of the token's interface 0 (the interface that is claimed): the first non-control
// endpoint of each direction; false when either is missing.
bool findEndpoints(const talv::usb::UsbDeviceInfo &device, u8 &in, u8 &out);

}  // namespace vemora
