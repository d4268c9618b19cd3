// Time for the waits and retry loops of the cross-process objects, events, threads and the message
// channel: the runtime's replaceable clock (clock.h), so that tests never wait real time for a time-out
// that the code counts.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::ipc {

// Milliseconds from an arbitrary fixed point; never goes backwards.
u64 NowMs();
// Pauses the calling thread for about ms milliseconds.
void PauseMs(u32 ms);

}  // namespace qe::ipc
