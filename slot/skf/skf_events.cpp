// The device-event ring and the slot event routine that feeds it.
#include "slot/skf/skf_events.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/runtime/atomic.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_device_names.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_hooks.h"
#include "slot/xslot/xslot.h"

namespace qe::skf {

std::recursive_mutex &SkfEventMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void SkfEventRingReset() {
  void *mutex = g_blkSkfEventInfo.mutex;
  std::memset(&g_blkSkfEventInfo, 0, sizeof g_blkSkfEventInfo);
  g_blkSkfEventInfo.mutex = mutex;
}

u32 SkfSlotCallback(u32 slot, u32 event) {
  if (event != 1 && event != 2) return 0;
  std::lock_guard lock(SkfEventMutex());
  BlkSkfEventInfoTag &ring = g_blkSkfEventInfo;
  u32 w = ring.writeIndex;
  if (ring.events[w].event != 0) {
    w = (w + 1) % kSkfEventRingSize;
    if (w == ring.readIndex) ring.readIndex = (ring.readIndex + 1) % kSkfEventRingSize;
  }
  ring.events[w].slot = slot;
  ring.events[w].event = event;
  ring.events[w].stamp = static_cast<u64>(std::clock());
  ring.writeIndex = w;
  return 0;
}

}  // namespace qe::skf

namespace qe::skf {
namespace {

constexpr u32 kPollMs = 10;

// Takes the oldest unread event of the ring, if any. Under the ring's mutex.
bool TakeEvent(BlkSkfEventInfoTag &ring, u32 *slot, u32 *event) {
  BlkSkfEventTag &record = ring.events[ring.readIndex];
  if (record.event == 0) return false;
  *slot = record.slot;
  *event = record.event;
  record.event = 0;
  if (ring.readIndex != ring.writeIndex) ring.readIndex = (ring.readIndex + 1) % kSkfEventRingSize;
  return true;
}

// Drives the slot layer's device detection. Its arrivals and removals reach the ring through the event
// routine. The ring's mutex is not held meanwhile: detection runs every registered routine on this thread.
void DriveDetection() {
  u32 ids[32] = {}, count = 32;
  XSlotList(1, ids, &count);
}

}  // namespace
}  // namespace qe::skf

using namespace qe::skf;

QE_API ULONG QeSKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
  return SkfRun("QeSKF_WaitForDevEvent", [&](SkfCall &) -> u32 {
    if (u32 rc = SkfGlobalInit(); rc != 0) return rc;
    if (PFN_SkfWaitForDevEvent hook = SkfHooks().WaitForDevEvent; hook != nullptr) {
      if (u32 rc = hook(szDevName, pulDevNameLen, pulEvent); rc != 0) return rc;
    }
    if (pulDevNameLen == nullptr || pulEvent == nullptr) return SAR_INVALIDPARAMERR;
    if (szDevName == nullptr) {
      *pulDevNameLen = kSkfDevNameRoom;
      *pulEvent = 0;
      return 0;
    }
    if (*pulDevNameLen < kSkfDevNameRoom) return SAR_BUFFER_TOO_SMALL;
    BlkSkfEventInfoTag &ring = g_blkSkfEventInfo;
    {
      std::lock_guard lock(SkfEventMutex());
      ++ring.waiters;
    }
    u32 slot = 0, event = 0;
    bool found = false;
    for (;;) {
      {
        std::lock_guard lock(SkfEventMutex());
        if (ring.cancels != 0) {
          --ring.cancels;
          break;
        }
      }
      DriveDetection();
      {
        std::lock_guard lock(SkfEventMutex());
        found = TakeEvent(ring, &slot, &event);
      }
      if (found) break;
      QeOsSleep(kPollMs);
    }
    {
      std::lock_guard lock(SkfEventMutex());
      --ring.waiters;
      // A cancellation meant for a waiter that found its event meanwhile must not end a later wait.
      if (ring.cancels > ring.waiters) ring.cancels = ring.waiters;
    }
    if (!found) return SAR_NOT_EVENTERR;
    const std::string name = SkfDevName(slot, DigitCase::Lower);
    std::snprintf(szDevName, *pulDevNameLen, "%s", name.c_str());
    *pulDevNameLen = static_cast<ULONG>(name.size() + 1);
    *pulEvent = event;
    return 0;
  });
}

QE_API ULONG QeSKF_CancelWaitForDevEvent() {
  return SkfRun("QeSKF_CancelWaitForDevEvent", [&](SkfCall &) -> u32 {
    if (u32 rc = SkfGlobalInit(); rc != 0) return rc;
    std::lock_guard lock(SkfEventMutex());
    if (g_blkSkfEventInfo.waiters > g_blkSkfEventInfo.cancels) ++g_blkSkfEventInfo.cancels;
    return 0;
  });
}
