/*
 * Starts the runtime for its first user and stops it after the last, counting the users in
 * between. A start runs the registered hooks in order, then sets up the IPC registry, the
 * idle-sleep activity and the message channel; a stop undoes these in reverse. When a step reports
 * failure, what was started before it is stopped again and the count stays at 0, so a later
 * QeCommonLibInit makes a full new attempt.
 */
#include "common/runtime/lib_init.h"

#include <mutex>

#include "common/runtime/atomic.h"
#include "common/runtime/ipc_registry.h"
#include "common/runtime/message_channel.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"

namespace {

// One byte for each part of kVersion: 06, 04, 00 and 0B read as 6.4.0.11. The number and both
// texts must change together.
constexpr u32 kVersionNumber = 0x0604000B;
constexpr char kVersion[] = "6.4.0.11";
[[gnu::used]] constexpr char kVersionBanner[] = "QeCommon lib version 6.4.0.11";

constexpr u32 kStopWithoutStart = 0xFFFFFFFF;
constexpr size_t kMaxHooks = 8;

u32 gs_u4LibIsHandling = 0;
u32 gs_u4LibRefCount = 0;
void *gs_pvId = nullptr;  // the idle-sleep activity of a started runtime

struct Hooks {
  std::mutex mutex;
  qe::runtime::StartHook start[kMaxHooks] = {};
  qe::runtime::StopHook stop[kMaxHooks] = {};
  size_t count = 0;
};

// Built on first use, so hooks can be registered from static constructors in any order.
Hooks &TheHooks() {
  static Hooks hooks;
  return hooks;
}

// Runs backwards from count: 3 calls entries 2, 1 and 0. The mutex is held meanwhile and does not
// recurse, so a hook must not call RegisterStartHook.
void StopHooks(size_t count) {
  Hooks &hooks = TheHooks();
  std::lock_guard<std::mutex> guard(hooks.mutex);
  while (count > 0) {
    --count;
    if (hooks.stop[count] != nullptr) hooks.stop[count]();
  }
}

u32 StartHooks() {
  Hooks &hooks = TheHooks();
  size_t started = 0;
  u32 rc = QE_OK;
  {
    std::lock_guard<std::mutex> guard(hooks.mutex);
    for (; started < hooks.count; ++started) {
      rc = hooks.start[started] != nullptr ? hooks.start[started]() : QE_OK;
      if (rc != QE_OK) break;
    }
  }
  // The hook that failed is not stopped: if entry 2 fails, only 1 and 0 are. The guard has ended
  // by now, as StopHooks locks the same mutex.
  if (rc != QE_OK) StopHooks(started);
  return rc;
}

size_t HookCount() {
  Hooks &hooks = TheHooks();
  std::lock_guard<std::mutex> guard(hooks.mutex);
  return hooks.count;
}

}  // namespace

namespace qe::runtime {

bool RegisterStartHook(StartHook start, StopHook stop) {
  Hooks &hooks = TheHooks();
  std::lock_guard<std::mutex> guard(hooks.mutex);
  for (size_t i = 0; i < hooks.count; ++i) {
    // Registering the same pair again succeeds without a second entry, so its hooks run once per
    // start.
    if (hooks.start[i] == start && hooks.stop[i] == stop) return true;
  }
  if (hooks.count == kMaxHooks) return false;
  hooks.start[hooks.count] = start;
  hooks.stop[hooks.count] = stop;
  hooks.count += 1;
  return true;
}

}  // namespace qe::runtime

QE_API u32 QeOsCommonLibInit() {
  // Without the IPC registry every named object would later fail with unrelated codes: the start fails.
  if (u32 rc = UnixIpcInit(); rc != QE_OK) {
    // Marks the registry closed, so named objects cannot be opened until a later init succeeds.
    UnixIpcDeinit();
    return rc;
  }
  QeLogInit();
  gs_pvId = BeginActivityIdleSystemSleepDisabled();
  QeCommunicationInit();
  return QE_OK;
}

QE_API u32 QeOsCommonLibFinal() {
  QeCommunicationRelease();
  EndActivity(gs_pvId);
  gs_pvId = nullptr;
  QeLogFinal();
  UnixIpcDeinit();
  return QE_OK;
}

QE_API u32 QeCommonLibInit() {
  QeAtomicGetLock(&gs_u4LibIsHandling);
  u32 rc = QE_OK;
  if (gs_u4LibRefCount == 0) {
    size_t hooks = HookCount();
    rc = StartHooks();
    if (rc == QE_OK) {
      rc = QeOsCommonLibInit();
      if (rc != QE_OK) StopHooks(hooks);
    }
  }
  if (rc == QE_OK) gs_u4LibRefCount += 1;
  QeAtomicReleaseLock(&gs_u4LibIsHandling);
  return rc;
}

QE_API u32 QeCommonLibRelease() {
  QeAtomicGetLock(&gs_u4LibIsHandling);
  u32 rc = QE_OK;
  // Tested before the decrement, which would wrap an unsigned 0 round to its largest value.
  if (gs_u4LibRefCount == 0) {
    rc = kStopWithoutStart;
  } else if (--gs_u4LibRefCount == 0) {
    QeOsCommonLibFinal();
    StopHooks(HookCount());
  }
  QeAtomicReleaseLock(&gs_u4LibIsHandling);
  return rc;
}

QE_API const char *QeCommonVersion() { return kVersion; }
QE_API u32 QeCommonVersionNumber() { return kVersionNumber; }

QE_API void QeLogInit() {}
QE_API void QeLogFinal() {}
QE_API void QeLogEx(int, const char *, int, const char *, ...) {}
QE_API void QeLogExW(int, const wchar_t *, int, const wchar_t *, ...) {}
QE_API void QeLogByteArrayEx(int, const char *, int, const char *, const void *, u32) {}
QE_API u32 QeLogSetParam(u32, const void *) { return QE_OK; }
