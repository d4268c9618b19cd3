// The idle-sleep activity of the runtime: while the library works with a token, the machine is kept from
// idle sleep by systemd-logind's "idle" inhibitor. Beginning an activity never waits on D-Bus: the inhibitor
// is asked for on a thread of its own, and is held from its arrival while any activity lasts. Where no
// logind is reachable the activity is a token without an inhibitor, and the trace says so.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe {

struct IdleSleepActivityCounts {
  u32 begun;
  u32 ended;
  u32 inhibited;  // inhibitors that arrived while an activity lasted, and were held
};

IdleSleepActivityCounts CountIdleSleepActivities();

// Waits until no request for the inhibitor is under way (for tests: a request to a bus that never answers
// ends only when that bus goes away).
void AwaitIdleInhibitorRequest();

}  // namespace qe
