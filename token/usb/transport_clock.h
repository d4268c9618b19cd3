// Tick count and sleep of the transports' busy polls and waits, read through the runtime's replaceable
// clock (tests install one whose sleep only moves its tick).
#pragma once

#include "common/runtime/clock.h"

namespace QeUsb {

inline u64 NowMs() { return qe::CurrentClock().TickMilliseconds(); }
inline void SleepMs(u32 ms) { qe::CurrentClock().Sleep(ms); }
// Milliseconds since `start`.
inline u64 ElapsedMs(u64 start) { return NowMs() - start; }

}  // namespace QeUsb
