// The idle-sleep activity of the runtime: while the library works with a token, the machine is kept from
// idle sleep by systemd-logind's "idle" inhibitor, held from the activity's begin to its end. Where no
// logind is reachable the activity is a token without an inhibitor, and the trace says so.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe {

struct IdleSleepActivityCounts {
  u32 begun;
  u32 ended;
  u32 inhibited;  // activities begun that hold logind's inhibitor
};

IdleSleepActivityCounts CountIdleSleepActivities();

}  // namespace qe
