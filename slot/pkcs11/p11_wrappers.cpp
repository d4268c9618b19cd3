/*
 * Forwards UUID generation and thread ending to the runtime and manages one lock for the process.
 * The lock functions share a single pointer, which is read and changed only under a separate
 * guard.
 */
#include "slot/pkcs11/p11_wrappers.h"

#include <mutex>

#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/thread.h"

namespace {

constexpr u32 kMutexBad = 0x1A0;  // CKR_MUTEX_BAD
constexpr u32 kWaitWithoutLimit = 0xFFFFFFFFu;

// The variable itself is guarded, so two creators cannot both make a lock and lose one of them.
std::mutex gs_guard;
BlkMutexTag *gs_lock = nullptr;

// The guard is released before the caller waits on the lock. Holding it during the wait would
// block pkcsUnlock, which needs the same guard to find the lock.
BlkMutexTag *CurrentLock() {
  std::lock_guard guard(gs_guard);
  return gs_lock;
}

}  // namespace

QE_API void UUID_Gen(char *out, u32 size) { QeGenUuid(out, size); }

QE_API void PkcsGenUUID(char *out, u32 size) { QeGenUuid(out, size); }

QE_API u32 WaitForThreadToEnd(BlkThreadTag *thread) {
  QeThreadEnd(thread);
  return 0;
}

QE_API u32 pkcsCreateLock() {
  std::lock_guard guard(gs_guard);
  // A failed creation resets the pointer, so a later call can try again.
  if (gs_lock == nullptr && QeMutexCreate(nullptr, &gs_lock) != 0) gs_lock = nullptr;
  return gs_lock != nullptr ? 0 : kMutexBad;
}

QE_API u32 pkcsDestroyLock() {
  std::lock_guard guard(gs_guard);
  if (gs_lock != nullptr) QeMutexDestroy(gs_lock);
  gs_lock = nullptr;
  return 0;
}

QE_API u32 pkcsLock() {
  if (BlkMutexTag *lock = CurrentLock(); lock != nullptr) QeMutexWait(lock, kWaitWithoutLimit);
  return 0;
}

QE_API u32 pkcsUnlock() {
  if (BlkMutexTag *lock = CurrentLock(); lock != nullptr) QeMutexRelease(lock);
  return 0;
}
