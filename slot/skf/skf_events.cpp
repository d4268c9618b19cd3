// The device-event ring and the slot event routine that feeds it.
#include "slot/skf/skf_events.h"

#include <ctime>
#include <cstring>

#include "slot/skf/skf_global.h"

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
