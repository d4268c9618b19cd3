/*
 * Performs atomic operations on plain u32 words owned by the caller through std::atomic_ref. The
 * lock is a compare-and-swap on such a word, 0 for free and 1 for held.
 */
#include "common/runtime/atomic.h"

#include <atomic>

#include "common/runtime/ipc_wait.h"

namespace {

std::atomic_ref<u32> Word(u32 *p) { return std::atomic_ref<u32>(*p); }

}  // namespace

QE_API u32 QeAtomicAdd32(u32 *p, int v) {
  return p == nullptr ? 0 : Word(p).fetch_add(static_cast<u32>(v));
}

QE_API u32 QeAtomicSub32(u32 *p, int v) {
  return p == nullptr ? 0 : Word(p).fetch_sub(static_cast<u32>(v));
}

// A failed exchange stores the value it found in expected, and a successful one found expected
// itself, so the old value is returned either way.
QE_API u32 QeAtomicCASVal32(u32 *p, u32 expected, u32 desired) {
  if (p == nullptr) return 0;
  Word(p).compare_exchange_strong(expected, desired);
  return expected;  // the value found
}

QE_API u32 QeAtomicCAS32(u32 *p, u32 expected, u32 desired) {
  if (p == nullptr) return 0;
  return Word(p).compare_exchange_strong(expected, desired) ? 1 : 0;
}

// Not recursive: a holder calling again waits for itself.
QE_API u32 QeAtomicGetLock(u32 *word) {
  if (word == nullptr) return 0;
  while (QeAtomicCAS32(word, 0, 1) == 0) qe::ipc::PauseMs(10);
  return 1;
}

QE_API u32 QeAtomicReleaseLock(u32 *word) { return QeAtomicCAS32(word, 1, 0); }

QE_API u32 QeOsSleep(u32 ms) {
  qe::ipc::PauseMs(ms);
  return 0;
}

QE_API void QeCriticalSectionCreate(void *) {}
QE_API void QeCriticalSectionDestory(void *) {}
QE_API void QeCriticalSectionEnter(void *) {}
QE_API void QeCriticalSectionLeave(void *) {}
