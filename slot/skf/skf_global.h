// Process-wide state of the SKF layer: the exported configuration words and event ring, and the start and
// stop of the handle registry, the slot-library reference and the event routine. The five operations that
// take no handle start the state; it then lives until the process ends (SkfGlobalRelease is for a host that
// wants to stop it).
#pragma once

#include "common/runtime/qe_types.h"

// Three words: 12 (the record's own length), the host-ECB algorithm id (the product configuration's token
// capability word taken as an SKF algorithm id), and 1 when ECB of that algorithm runs on the host.
struct BlkSkfCfgTag {
  u32 size;
  u32 hostEcbAlgId;
  u32 hostEcbEnabled;
};
static_assert(sizeof(BlkSkfCfgTag) == 12);

struct BlkSkfEventTag {
  u32 slot;
  u32 event;  // 0 free or taken, 1 arrival, 2 removal
  u64 stamp;  // processor time (clock()) when recorded
};
static_assert(sizeof(BlkSkfEventTag) == 16);

constexpr u32 kSkfEventRingSize = 128;

// The device-event ring. Its mutex is the library's own recursive mutex object; outside code must not use it.
struct BlkSkfEventInfoTag {
  u32 waiters;
  u32 cancels;
  BlkSkfEventTag events[kSkfEventRingSize];
  u32 readIndex;
  u32 writeIndex;
  void *mutex;
};

QE_API BlkSkfCfgTag g_blkSkfCfg;              // declarations: extern "C" without braces
QE_API BlkSkfEventInfoTag g_blkSkfEventInfo;

namespace qe::skf {

// Starts the state once per process; a failed start leaves nothing behind and the next call tries again.
u32 SkfGlobalInit();
// Stops it: unregisters the event routine, closes every handle (their slot resources released), drops the
// slot-library reference.
u32 SkfGlobalRelease();

}  // namespace qe::skf
