// The idle-sleep activity of the runtime. On Linux it is a no-op that hands out a token and counts
// activities begun and ended, so that start and stop of the runtime can be checked.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe {

struct IdleSleepActivityCounts {
  u32 begun;
  u32 ended;
};

IdleSleepActivityCounts CountIdleSleepActivities();

}  // namespace qe
