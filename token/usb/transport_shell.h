// The part of a transport's exported functions that does not depend on its framing: starting and stopping
// the device manager, listing its interface class, and making, checking and closing connections. A transport
// keeps its connection record and its exchange; the record's `device` member names the device class.
#pragma once

#include <type_traits>

#include "token/usb/transport_common.h"

namespace QeUsb {

template <typename Connection>
class TransportShell {
 public:
  using Device = std::remove_pointer_t<decltype(Connection::device)>;

  struct Options {
    EnUsbClassCodeTag deviceClass;
    u32 kind;  // DRV_TRANSPORT_*
    // A new record for a device found under the connected path; it holds the caller's reference on it.
    Connection *(*makeConnection)(Device *device, u32 tokenType);
    // What CheckDev and Disconnect answer for a handle this transport did not make.
    u32 unknownHandleResult = DRV_ERR_PARAM;
    // Interfaces left out of the listing.
    bool (*skipInterface)(u32 vidPid, u32 interfaceNumber) = nullptr;
    // A path Connect refuses with DRV_ERR_PARAM before looking it up.
    bool (*pathAccepted)(const char *path) = nullptr;
    // Runs on Disconnect (and on Final, for a connection left open) after the device is released, before the
    // record is deleted: where a record holds a session key, this is where it is wiped.
    void (*onDisconnect)(Connection &connection) = nullptr;
  };

  explicit TransportShell(const Options &options) : options_(options) {}

  u32 Init() { return manager_.Init(); }

  // Closes the connections the caller left open, then stops the manager.
  u32 Final() {
    for (Connection *conn : connections_.TakeAll()) {
      if (conn->device != nullptr) conn->device->Release();
      if (options_.onDisconnect != nullptr) options_.onDisconnect(*conn);
      delete conn;
    }
    return manager_.Final();
  }

  u32 List(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
    return manager_.List(options_.deviceClass, options_.kind, check, insert, context, options_.skipInterface);
  }

  u32 Connect(const char *path, u32 tokenType, u64 *connection) {
    if (manager_.Get() == nullptr) return DRV_ERR_NO_MANAGER;
    if (path == nullptr || connection == nullptr) return DRV_ERR_PARAM;
    if (options_.pathAccepted != nullptr && !options_.pathAccepted(path)) return DRV_ERR_PARAM;
    IQeUsbDevice *found = nullptr;
    if (u32 rc = manager_.Find(path, found); rc != 0) return rc;
    auto *device = dynamic_cast<Device *>(found);
    if (device == nullptr) {
      found->Release();
      return DRV_ERR_DEVICE_GONE;
    }
    *connection = connections_.Add(options_.makeConnection(device, tokenType));
    return 0;
  }

  u32 CheckDev(u64 connection) {
    if (manager_.Get() == nullptr) return DRV_ERR_NO_MANAGER;
    Connection *conn = connections_.Find(connection);
    if (conn == nullptr || conn->device == nullptr) return options_.unknownHandleResult;
    return manager_.StillAttached(conn->device);
  }

  u32 Disconnect(u64 connection) {
    Connection *conn = connections_.Remove(connection);
    if (conn == nullptr || conn->device == nullptr) {
      delete conn;
      return options_.unknownHandleResult;
    }
    conn->device->Release();
    if (options_.onDisconnect != nullptr) options_.onDisconnect(*conn);
    delete conn;
    return 0;
  }

  // Runs exchange(record) with the device referenced for its length; DRV_ERR_PARAM for an unknown handle.
  template <typename Exchange>
  u32 WithConnection(u64 connection, Exchange &&exchange) {
    Connection *conn = connections_.Find(connection);
    if (conn == nullptr || conn->device == nullptr) return DRV_ERR_PARAM;
    DeviceRef hold(conn->device);
    return exchange(*conn);
  }

 private:
  Options options_;
  TransportManager manager_;
  ConnectionRegistry<Connection> connections_;
};

// Opens the device for one exchange and closes it after; an open that fails is the exchange's result.
template <typename Exchange>
u32 WithDeviceOpen(IQeUsbDevice &device, Exchange &&exchange) {
  if (u32 rc = device.Open(); rc != 0) return rc;
  u32 rc = exchange();
  device.Close();
  return rc;
}

}  // namespace QeUsb
