/*
 * Both functions ask for the current clock on each call, so a replaced clock counts from the next
 * call.
 */
#include "common/runtime/ipc_wait.h"

#include "common/runtime/clock.h"

namespace qe::ipc {

u64 NowMs() { return CurrentClock().TickMilliseconds(); }

void PauseMs(u32 ms) { CurrentClock().Sleep(ms); }

}  // namespace qe::ipc
