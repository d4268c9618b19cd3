/*
 * Holds what the transports share: the device manager from Init to Final, listing and lookup
 * through it, and helpers that hand answers to callers. Init has to come first, since without a
 * manager List and StillAttached fail and Find reports the device as gone.
 */
#include "token/usb/transport_common.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/runtime/size_query.h"

namespace QeUsb {

u32 TransportManager::Init() {
  if (manager_ == nullptr) manager_ = GetSingletonUsbDeviceManager();
  if (manager_ == nullptr) return DRV_ERR_NO_MANAGER;
  return manager_->Start(DriverConfig());
}

u32 TransportManager::Final() {
  if (manager_ != nullptr) {
    manager_->Stop();
    // Clearing the pointer makes a second Final do nothing and lets a later Init fetch the manager
    // again.
    manager_ = nullptr;
    ReleaseSingletonUsbDeviceManager();
  }
  return 0;
}

u32 TransportManager::List(EnUsbClassCodeTag cls, u32 kind, PFN_DrvListCheck check, PFN_DrvListInsert insert,
                           void *context, bool (*skip)(u32, u32)) {
  if (manager_ == nullptr) return DRV_ERR_NO_MANAGER;
  if (check == nullptr || insert == nullptr) return DRV_ERR_PARAM;
  IQeUsbDevice *devices[kMaxUsbDeviceEntries];
  u32 count = kMaxUsbDeviceEntries;
  if (u32 rc = manager_->ListDevices(devices, count, cls); rc != 0) return rc;
  for (u32 i = 0; i < count; ++i) {
    IQeUsbDevice *d = devices[i];
    u32 vidPid = d->GetVidPid();
    // A check result of 0 accepts the device. One that skip rejects never reaches check.
    if ((skip == nullptr || !skip(vidPid, d->GetInterfaceNumber())) && check(d->GetPathName(), vidPid, kind) == 0)
      insert(d->GetPathName(), nullptr, vidPid, kind, context);
    // Released for skipped devices too, and only after insert, because the path is read from d.
    d->Release();
  }
  return 0;
}

u32 TransportManager::Find(const char *path, IQeUsbDevice *&device) {
  // The reference from GetDevice is not released here; it passes to the caller.
  device = manager_ != nullptr ? manager_->GetDevice(path) : nullptr;
  return device != nullptr ? 0 : DRV_ERR_DEVICE_GONE;
}

u32 TransportManager::StillAttached(IQeUsbDevice *device) {
  if (manager_ == nullptr) return DRV_ERR_NO_MANAGER;
  IQeUsbDevice *current = manager_->GetDevice(device->GetPathName());
  if (current == nullptr) return DRV_ERR_DEVICE_GONE;
  // Another object under the same path means the device was replaced, which counts as gone.
  bool same = current == device;
  current->Release();
  return same ? 0 : DRV_ERR_DEVICE_GONE;
}

bool PathHasVidPid(const char *path) {
  if (path == nullptr) return false;
  size_t n = strnlen(path, 1024);
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (strncasecmp(path + i, "vid_", 4) != 0) continue;
    for (size_t j = i + 4; j + 4 <= n; ++j)
      if (strncasecmp(path + j, "pid_", 4) == 0) return true;
    // Later "vid_" marks need no look: a "pid_" behind one of them would also be behind the first.
    // "VID_1&PID_2" passes, "PID_2&VID_1" does not.
    return false;
  }
  return false;
}

void DeliverAnswer(const u8 *data, u32 length, u8 *resp, u32 *respLen) {
  if (resp != nullptr && length != 0) std::memcpy(resp, data, length);
  if (respLen != nullptr) *respLen = length;
}

u32 ResetInto(TransportSend send, u64 connection, u8 *atr, u32 *atrLen) {
  if (atrLen == nullptr) return DRV_ERR_PARAM;
  // The answer lands in a buffer of its own, so atr is not touched when the reset fails.
  std::unique_ptr<u8[]> answer(new (std::nothrow) u8[kDrvTransportAnswerRoom]);
  if (answer == nullptr) return DRV_ERR_NO_MEMORY;
  u32 length = 0;
  if (u32 rc = send(connection, 0, nullptr, 0, answer.get(), &length); rc != 0) return rc;
  if (length > kDrvTransportAnswerRoom) return DRV_ERR_TRANSFER;
  return QeGetReturnData(answer.get(), length, atr, atrLen);
}

}  // namespace QeUsb
