// Joinable threads with a cooperative exit state. A thread body receives its argument and polls
// QeThreadShouldExit; QeThreadEnd asks it to exit, waits a bounded time, and cancels it after that.
// C++ bodies that catch (...) must rethrow abi::__forced_unwind, or a cancellation aborts the process.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkThreadTag;
typedef void *(*QeThreadStart)(void *arg);

enum : u32 {
  QE_THREAD_NEW = 0,
  QE_THREAD_RUNNING = 1,   // set by the body itself
  QE_THREAD_EXIT_ASKED = 2,
  QE_THREAD_EXITED = 3,
};

QE_API u32 QeThreadBegin(QeThreadStart start, void *arg, BlkThreadTag **t);
QE_API u32 QeThreadShouldExit(BlkThreadTag *t);
QE_API u32 QeThreadGetState(BlkThreadTag *t);
QE_API u32 QeThreadSetState(BlkThreadTag *t, int state);
QE_API u32 QeThreadEnd(BlkThreadTag *t);
QE_API u32 QeThreadWaitExit(BlkThreadTag *t, int count);
QE_API u32 QeThreadCloseHandle(BlkThreadTag *t);
