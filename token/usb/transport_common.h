// What the three transports share: their reference on the device manager, listing devices of one interface
// class, and the registry of connection handles (a handle the transport did not make is refused, not used).
#pragma once

#include <mutex>
#include <set>
#include <utility>

#include "token/usb/drv_transport.h"
#include "token/usb/usb_device_manager.h"
#include "token/usb/usb_result.h"

namespace QeUsb {

// Limit of an ordinary command's busy polling: a token that stays busy cannot hold the caller (and the
// slot's lock that other processes wait on) for ever. The wait command brings its own limit.
constexpr u32 kOrdinaryCommandLimitMs = 60000;
// Busy polls are at least this far apart.
constexpr u32 kMinPollIntervalMs = 5;
// Backstop on the number of polls of one exchange, whatever the clock says.
constexpr u32 kMaxPolls = 100000;

class TransportManager {
 public:
  u32 Init();
  u32 Final();
  IQeUsbDeviceManager *Get() const { return manager_; }
  // Calls check and insert for every device of the class; `skip` may leave interfaces out.
  u32 List(EnUsbClassCodeTag cls, u32 kind, PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context,
           bool (*skip)(u32 vidPid, u32 interfaceNumber) = nullptr);
  // The device of a path, referenced; DRV_ERR_* on failure.
  u32 Find(const char *path, IQeUsbDevice *&device);
  // 0 while the manager still lists exactly this object under its path.
  u32 StillAttached(IQeUsbDevice *device);

 private:
  IQeUsbDeviceManager *manager_ = nullptr;
};

// True when the path carries "vid_" and a "pid_" after it (any case).
bool PathHasVidPid(const char *path);

template <typename Connection>
class ConnectionRegistry {
 public:
  u64 Add(Connection *c) {
    std::lock_guard lock(mutex_);
    live_.insert(c);
    return reinterpret_cast<u64>(c);
  }
  Connection *Find(u64 handle) {
    std::lock_guard lock(mutex_);
    auto *c = reinterpret_cast<Connection *>(handle);
    return live_.count(c) ? c : nullptr;
  }
  // Takes every connection out (a transport ends with connections its caller never closed).
  std::set<Connection *> TakeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(live_, {});
  }
  // Takes the connection out of the registry; the caller deletes it.
  Connection *Remove(u64 handle) {
    std::lock_guard lock(mutex_);
    auto *c = reinterpret_cast<Connection *>(handle);
    return live_.erase(c) ? c : nullptr;
  }

 private:
  std::mutex mutex_;
  std::set<Connection *> live_;
};

// Holds a reference on a device for the length of one exchange.
class DeviceRef {
 public:
  explicit DeviceRef(IQeUsbDevice *device) : device_(device) { device_->AddRef(); }
  ~DeviceRef() { device_->Release(); }
  DeviceRef(const DeviceRef &) = delete;
  DeviceRef &operator=(const DeviceRef &) = delete;

 private:
  IQeUsbDevice *device_;
};

// Copies an answer's data out when the caller gave room for it.
void DeliverAnswer(const u8 *data, u32 length, u8 *resp, u32 *respLen);

// A transport's Reset: the answer to reset is received in a buffer of the transports' full answer room and
// only then copied into the caller's atr, whose room *atrLen gives (size-query convention). The framings
// write a whole answer wherever they are pointed, so a caller's short buffer never goes to them.
using TransportSend = u32 (*)(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 ResetInto(TransportSend send, u64 connection, u8 *atr, u32 *atrLen);

}  // namespace QeUsb
