#pragma once
// A folder of its own for an emulator host that serves the virtual bus, with the environment that points the
// library at it: the virtual USB backend on the folder's bus socket, and the factory keys read from the
// folder's factory_keys file. For tests and benchmarks that reach the library the way a program does (loaded
// with dlopen(), or through its exported functions), where no in-process test seam stands in.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sim/usbhost/usb_host.h"

namespace talv::testing {

class VirtualBusFolder {
 public:
  VirtualBusFolder() = default;
  VirtualBusFolder(const VirtualBusFolder &) = delete;
  VirtualBusFolder &operator=(const VirtualBusFolder &) = delete;
  ~VirtualBusFolder() { Remove(); }

  // Makes the folder (named after `prefix`), starts `host` listening on its bus socket and sets the
  // environment. False, with the reason in `error`, when the folder or the socket cannot be made.
  bool Serve(talv::usbhost::UsbHost &host, const std::string &prefix, std::string *error) {
    // Under /tmp, not $TMPDIR: a socket's path must stay short.
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      if (error != nullptr) *error = "cannot make a folder like " + pattern;
      return false;
    }
    path_ = pattern;
    if (!host.Listen(Socket(), error)) return false;
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", Socket().c_str(), 1);
    setenv("TALV_FACTORY_KEYS", FactoryKeys().c_str(), 1);
    return true;
  }
  // Clears the environment and removes the folder (the host is shut down first by its owner).
  void Remove() {
    if (path_.empty()) return;
    unsetenv("ORVESSA_USB_BACKEND");
    unsetenv("ORVESSA_VUSB_SOCKET");
    unsetenv("TALV_FACTORY_KEYS");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

  const std::string &Path() const { return path_; }
  std::string Socket() const { return path_ + "/bus"; }
  std::string FactoryKeys() const { return path_ + "/factory_keys"; }

 private:
  std::string path_;
};

}  // namespace talv::testing
