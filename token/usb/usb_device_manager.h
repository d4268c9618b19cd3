// The USB device manager: one per process, shared by the transports through a reference-counted singleton.
// It watches devices come and go through the USB backend, wraps each HID, mass-storage and CCID interface
// of a supported device in a device object, and lends those objects to the transports.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "token/usb/drv_transport.h"
#include "token/usb/usb_device.h"

namespace QeUsb {

class IQeUsbDeviceManager : public virtual IQeRef {
 public:
  virtual u32 Start(const BlkDriverConfigTag &cfg) = 0;
  virtual u32 Stop() = 0;
  virtual u32 UpdateFilter(const BlkDriverConfigTag &cfg) = 0;
  virtual bool RunInRealTime() = 0;
  // count must be at least 32; each listed device carries a reference for the caller to release.
  virtual u32 ListDevices(IQeUsbDevice **devices, u32 &count, EnUsbClassCodeTag cls) = 0;
  // The device of that path (case-insensitive), referenced for the caller; null when unknown.
  virtual IQeUsbDevice *GetDevice(const char *path) = 0;
};

constexpr u32 kMaxUsbDeviceEntries = 32;

struct BlkUsbDeviceEntryTag {
  u64 sessionId = 0;
  u64 locationId = 0;
  u8 busNumber = 0;
  u32 interfaceClass = 0;
  u8 interfaceNumber = 0;
  IQeUsbDevice *device = nullptr;  // null: free entry
};

// The manager classes are exported under their C++ names (the members named in exports.txt).
class QE_CXX_API CQeUsbDeviceManager : public IQeUsbDeviceManager, public CQeRef {
 public:
  u32 Stop() override;
  bool RunInRealTime() override;
  u32 ListDevices(IQeUsbDevice **devices, u32 &count, EnUsbClassCodeTag cls) override;
  IQeUsbDevice *GetDevice(const char *path) override;

  // Takes the object's reference when the interface is new and an entry is free; false otherwise (the
  // caller then releases the object).
  bool AddDevice(IQeUsbDevice *device, u64 sessionId);
  void RemoveDevices(u64 sessionId);
  bool IsSupportedDevice(u32 vidPid);

 protected:
  std::recursive_mutex m_mutex;
  BlkVidPidTag m_filter[3] = {};  // HID, CCID, SCSI include lists after exclusions
  BlkUsbDeviceEntryTag m_entries[kMaxUsbDeviceEntries];
};

class QE_CXX_API CQeUsbDeviceManagerOS : public CQeUsbDeviceManager {
 public:
  using BackendFactory = std::function<std::unique_ptr<talv::usb::IUsbBackend>()>;

  explicit CQeUsbDeviceManagerOS(BackendFactory factory = {});
  ~CQeUsbDeviceManagerOS() override;

  u32 Start(const BlkDriverConfigTag &cfg) override;
  u32 Stop() override;
  u32 UpdateFilter(const BlkDriverConfigTag &cfg) override;

 private:
  enum State : u32 { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3 };

  void HandleDeviceArrived(const talv::usb::UsbDeviceInfo &info);
  void HandleDeviceRemoved(u64 sessionId);
  IQeUsbDevice *CheckDevice(u32 interfaceClass, u32 vidPid);

  BackendFactory m_factory;
  std::unique_ptr<talv::usb::IUsbBackend> m_backend;
  std::mutex m_lifecycle;  // orders Start and Stop; never taken by the handlers
  u32 m_u4State = kStopped;
};

// The process's manager, created on first use; null when the singleton's lock cannot be had.
// Exported with C names (other software may hold the process's manager through them).
QE_API IQeUsbDeviceManager *GetSingletonUsbDeviceManager();
QE_API void ReleaseSingletonUsbDeviceManager();
// Tests: the backend the next created manager uses (empty: the process's default backend).
void SetUsbBackendFactoryForTesting(CQeUsbDeviceManagerOS::BackendFactory factory);

// The driver configuration the transports start the manager with; the device layer sets it before it
// initialises the transports.
void SetDriverConfig(const BlkDriverConfigTag &cfg);
const BlkDriverConfigTag &DriverConfig();

}  // namespace QeUsb
