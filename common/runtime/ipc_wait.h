// Time for the runtime's waits and retry loops. Everything that polls or pauses in the cross-process
// objects, events, threads and the message channel goes through these two calls, so that tests can
// replace the clock and never wait real time for a time-out that the code counts.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::ipc {

// Milliseconds from an arbitrary fixed point; never goes backwards.
u64 NowMs();
// Pauses the calling thread for about ms milliseconds.
void PauseMs(u32 ms);

}  // namespace qe::ipc
