// The device-event ring g_blkSkfEventInfo: fed by the slot layer's arrival and removal notifications (slot
// event routine 5), read by SKF_WaitForDevEvent, released by SKF_CancelWaitForDevEvent.
#pragma once

#include <mutex>

#include "common/runtime/qe_types.h"

namespace qe::skf {

constexpr u32 kSkfEventRoutineIndex = 5;

// The slot event routine: records arrivals (1) and removals (2); other event bits leave the ring unchanged.
// When the ring is full the oldest unread event is dropped.
u32 SkfSlotCallback(u32 slot, u32 event);

// The ring's mutex (recursive, process-local).
std::recursive_mutex &SkfEventMutex();
// Empties the ring (global start and stop).
void SkfEventRingReset();

}  // namespace qe::skf
