/*
 * Keeps a table of the supported USB interfaces now attached and lends their device objects to
 * callers. The backend reports arrivals and removals; an arrival is filtered by vendor and product
 * id, wrapped in an object for its interface class and stored, and a removal drops the session's
 * entries. Each occupied entry owns one reference, and each lookup adds another for the caller.
 * One recursive mutex covers table, filter and state, while a separate lifecycle mutex, taken
 * before it, orders Start and Stop. The last part creates and counts the process-wide manager
 * under a spin lock.
 */
#include "token/usb/usb_device_manager.h"

#include <strings.h>

#include <atomic>

#include "common/runtime/qe_result.h"
#include "token/usb/device_path.h"
#include "token/usb/transport_clock.h"
#include "token/usb/usb_result.h"
#include "token/usb/vid_pid_filter.h"

namespace QeUsb {

using talv::usb::UsbDeviceInfo;
using talv::usb::UsbStatus;

// ---- entries ----

u32 CQeUsbDeviceManager::Stop() {
  std::lock_guard lock(m_mutex);
  for (auto &e : m_entries) {
    // Only the table's reference goes; a device that a connection still references outlives its
    // entry.
    if (e.device != nullptr) e.device->Release();
    e = BlkUsbDeviceEntryTag{};
  }
  return 0;
}

bool CQeUsbDeviceManager::RunInRealTime() { return true; }

u32 CQeUsbDeviceManager::ListDevices(IQeUsbDevice **devices, u32 &count, EnUsbClassCodeTag cls) {
  // Room for the full table is demanded up front, so the loop needs no bounds check. count then
  // becomes the number found: 32 going in may come back as 2.
  if (devices == nullptr || count < kMaxUsbDeviceEntries) return QE_ERR_BUFFER_TOO_SMALL;
  std::lock_guard lock(m_mutex);
  u32 n = 0;
  for (auto &e : m_entries) {
    if (e.device == nullptr || e.interfaceClass != cls) continue;
    // The reference is taken under the mutex, so a removal on the event thread cannot drop the
    // last one before the caller has its own.
    e.device->AddRef();
    devices[n++] = e.device;
  }
  count = n;
  return 0;
}

IQeUsbDevice *CQeUsbDeviceManager::GetDevice(const char *path) {
  // A device without a valid tag reports an empty path, so an empty search text could match it.
  if (path == nullptr || *path == '\0') return nullptr;
  std::lock_guard lock(m_mutex);
  for (auto &e : m_entries) {
    if (e.device != nullptr && strcasecmp(e.device->GetPathName(), path) == 0) {
      e.device->AddRef();
      return e.device;
    }
  }
  return nullptr;
}

bool CQeUsbDeviceManager::AddDevice(IQeUsbDevice *device, u64 sessionId) {
  std::lock_guard lock(m_mutex);
  BlkUsbDeviceEntryTag *free = nullptr;
  // The scan goes on past the first free entry because a duplicate may sit behind it: with entry 0
  // free and the same interface in entry 3, the answer must still be false.
  for (auto &e : m_entries) {
    if (e.device == nullptr) {
      if (free == nullptr) free = &e;
      continue;
    }
    // Location, bus, class and interface number identify an interface. The session id is not
    // compared, so the same interface reported under a new session still counts as known.
    if (e.locationId == device->GetLocationId() && e.busNumber == device->GetBusNumber() &&
        e.interfaceClass == device->GetInterfaceClass() && e.interfaceNumber == device->GetInterfaceNumber())
      return false;  // already known
  }
  if (free == nullptr) return false;
  *free = {sessionId, device->GetLocationId(), u8(device->GetBusNumber()), device->GetInterfaceClass(),
           u8(device->GetInterfaceNumber()), device};
  return true;
}

void CQeUsbDeviceManager::RemoveDevices(u64 sessionId) {
  std::lock_guard lock(m_mutex);
  // There is no early exit, because a composite device has several entries under one session.
  for (auto &e : m_entries) {
    if (e.device == nullptr || e.sessionId != sessionId) continue;
    e.device->Release();
    e = BlkUsbDeviceEntryTag{};
  }
}

bool CQeUsbDeviceManager::IsSupportedDevice(u32 vidPid) {
  // A match in any list is enough here; CheckDevice later asks the list of the interface's own
  // class.
  for (const auto &list : m_filter)
    if (ListMatches(list, vidPid)) return true;
  return false;
}

// ---- monitor ----

CQeUsbDeviceManagerOS::CQeUsbDeviceManagerOS(BackendFactory factory) : m_factory(std::move(factory)) {}

// Runs while the backend and both mutexes still exist, so the event thread has ended before the
// members are destroyed.
CQeUsbDeviceManagerOS::~CQeUsbDeviceManagerOS() { Stop(); }

u32 CQeUsbDeviceManagerOS::UpdateFilter(const BlkDriverConfigTag &cfg) {
  BlkDriverConfigTag merged;
  // A configuration that fails the check leaves the old filter in force. Devices already in the
  // table are not checked again when the filter changes.
  if (!CheckDrvConfig(cfg, merged)) return DRV_ERR_NO_MANAGER;
  std::lock_guard lock(m_mutex);
  for (int k = 0; k < 3; ++k) m_filter[k] = merged.include[k];
  return 0;
}

u32 CQeUsbDeviceManagerOS::Start(const BlkDriverConfigTag &cfg) {
  std::lock_guard lifecycle(m_lifecycle);
  // The filter must be in place before the backend starts, because devices already present are
  // matched against it during that call. On a running manager, Start does nothing beyond this
  // update.
  if (u32 rc = UpdateFilter(cfg); rc != 0) return rc;
  {
    std::lock_guard lock(m_mutex);
    if (m_u4State == kRunning) return 0;
    // HandleDeviceArrived ignores devices in the stopped state, so this has to be set before the
    // backend reports the first ones. The mutex is let go again before the backend call.
    m_u4State = kStarting;
  }
  // The backend survives Stop and is reused by the next Start; the factory is asked only while
  // there is none.
  if (m_backend == nullptr) m_backend = m_factory ? m_factory() : talv::usb::CreateUsbBackend();
  // The devices present are reported on this thread before Start returns; later ones on the event thread.
  UsbStatus s = m_backend == nullptr ? UsbStatus::Io
                                     : m_backend->Start([this](const UsbDeviceInfo &info) { HandleDeviceArrived(info); },
                                                        [this](u64 session) { HandleDeviceRemoved(session); });
  std::lock_guard lock(m_mutex);
  m_u4State = s == UsbStatus::Ok ? kRunning : kStopped;
  return s == UsbStatus::Ok ? 0 : DRV_ERR_NO_MANAGER;
}

// The handlers take the manager mutex, so the event thread is stopped without holding it: the state says
// "stopping" first, which makes a handler that is still running return at once.
u32 CQeUsbDeviceManagerOS::Stop() {
  std::lock_guard lifecycle(m_lifecycle);
  {
    std::lock_guard lock(m_mutex);
    if (m_u4State != kStopped) m_u4State = kStopping;
  }
  if (m_backend != nullptr) m_backend->Stop();
  {
    std::lock_guard lock(m_mutex);
    m_u4State = kStopped;
  }
  // The table is emptied last, when no arrival can fill it again.
  return CQeUsbDeviceManager::Stop();
}

// The filter slots are 0 for HID, 1 for CCID and 2 for mass storage. The new object is returned
// without a reference taken; HandleDeviceArrived adds the first.
IQeUsbDevice *CQeUsbDeviceManagerOS::CheckDevice(u32 interfaceClass, u32 vidPid) {
  switch (interfaceClass) {
    case USB_CLASS_CCID: return ListMatches(m_filter[1], vidPid) ? new CQeUsbDeviceCcid : nullptr;
    case USB_CLASS_SCSI: return ListMatches(m_filter[2], vidPid) ? new CQeUsbDeviceScsi : nullptr;
    case USB_CLASS_HID: return ListMatches(m_filter[0], vidPid) ? new CQeUsbDeviceHid : nullptr;
    default: return nullptr;
  }
}

void CQeUsbDeviceManagerOS::HandleDeviceArrived(const UsbDeviceInfo &info) {
  std::lock_guard lock(m_mutex);
  if (m_u4State != kStarting && m_u4State != kRunning) return;
  u32 vidPid = u32(info.vendorId) << 16 | info.productId;
  if (info.vendorId == 0 || info.productId == 0 || !IsSupportedDevice(vidPid)) return;
  std::shared_ptr<talv::usb::IUsbDeviceHandle> handle;
  for (const auto &interface : info.interfaces) {
    IQeUsbDevice *device = CheckDevice(interface.interfaceClass, vidPid);
    if (device == nullptr) continue;
    // Opened only when a first interface qualifies, then shared by the others. If opening gives
    // null, AssignDevice refuses the tag and the object is released below.
    if (handle == nullptr) handle = m_backend->Open(info.sessionId);
    BlkUsbDeviceTag tag;
    tag.device = handle;
    tag.endpoints = interface.endpoints;
    tag.locationId = info.locationId;
    // The bus number is what lies above the low 24 bits of the location: 0x14200000 gives 0x14.
    tag.busNumber = u32(info.locationId >> 24);
    tag.interfaceClass = interface.interfaceClass;
    tag.interfaceNumber = interface.number;
    tag.vid = info.vendorId;
    tag.pid = info.productId;
    BuildDevicePathName(tag);
    device->AddRef();
    // On success the reference just taken passes to the table. An invalid tag, a duplicate or a
    // full table ends in its release here.
    if (!device->AssignDevice(tag) || !AddDevice(device, info.sessionId)) device->Release();
  }
}

void CQeUsbDeviceManagerOS::HandleDeviceRemoved(u64 sessionId) {
  std::lock_guard lock(m_mutex);
  // Removals are still handled while stopping, unlike arrivals. The entries they clear are simply
  // skipped when Stop empties the table.
  if (m_u4State == kStopped) return;
  RemoveDevices(sessionId);
}

// ---- singleton ----

namespace {

std::atomic<u32> gs_u4Lock{0};
CQeUsbDeviceManagerOS *gs_pSingletonManager = nullptr;
CQeUsbDeviceManagerOS::BackendFactory gs_backendFactory;
BlkDriverConfigTag gs_driverConfig{};

// Spin lock with a bound: 300 tries 10 ms apart.
bool TakeLock() {
  for (int attempt = 0; attempt < 300; ++attempt) {
    // Reset for every try, because a failed exchange stores the value it saw. Left at 1, the next
    // try would match a lock someone else holds and appear to take it.
    u32 expected = 0;
    if (gs_u4Lock.compare_exchange_strong(expected, 1)) return true;
    SleepMs(10);
  }
  return false;
}

void DropLock() { gs_u4Lock = 0; }

// The manager, or null when it cannot be made: nothing may leave the exported function with the lock taken.
CQeUsbDeviceManagerOS *NewManager() noexcept {
  try {
    return new CQeUsbDeviceManagerOS(gs_backendFactory);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

QE_API IQeUsbDeviceManager *GetSingletonUsbDeviceManager() {
  if (!TakeLock()) return nullptr;
  if (gs_pSingletonManager == nullptr) gs_pSingletonManager = NewManager();
  if (gs_pSingletonManager == nullptr) {
    DropLock();
    return nullptr;
  }
  // Counted before the lock is dropped, so a release on another thread cannot destroy the manager
  // in between.
  gs_pSingletonManager->AddRef();
  IQeUsbDeviceManager *manager = gs_pSingletonManager;
  DropLock();
  return manager;
}

QE_API void ReleaseSingletonUsbDeviceManager() {
  if (!TakeLock()) return;
  // Release returns the references left. After two Gets, the first release leaves 1 and keeps the
  // pointer; the second reaches 0 and clears it, so the next Get builds a new manager.
  if (gs_pSingletonManager != nullptr && gs_pSingletonManager->Release() == 0) gs_pSingletonManager = nullptr;
  DropLock();
}

void SetUsbBackendFactoryForTesting(CQeUsbDeviceManagerOS::BackendFactory factory) {
  gs_backendFactory = std::move(factory);
}

void SetDriverConfig(const BlkDriverConfigTag &cfg) { gs_driverConfig = cfg; }
// The reference is to the global itself, so a later SetDriverConfig shows through it.
const BlkDriverConfigTag &DriverConfig() { return gs_driverConfig; }

}  // namespace QeUsb
