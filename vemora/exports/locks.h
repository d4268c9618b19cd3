// The two locks of the library: the process mutex that lets one export work at a time, and the token lock
// that lets one process at a time talk to the token (for the span of each facade token method).
//
// The token lock is a lock file in a per-user folder (0700, checked owner) held with flock: no other user
// can create, hold or block it, the kernel frees it when a holder dies, and every take waits at most the
// lock_timeout_ms setting. The "id" of the lock functions is the lock file's descriptor (-1: no lock, which
// makes every lock operation a no-op).
#pragma once

#include "vemora/vm_types.h"

VM_EXPORT void threadlock();
VM_EXPORT bool threadtrylock();
VM_EXPORT void threadunlock();
VM_EXPORT void my_load();
VM_EXPORT void my_unload();

VM_EXPORT bool Lock_Initialize(int &id);
VM_EXPORT bool Lock_Finalize(int id);
VM_EXPORT bool Lock_Use(int id);
VM_EXPORT bool Lock_Unuse(int id);

class VM_EXPORT LockGuard {
 public:
  // release false: opens the token lock into id; release true: does nothing. Answers true.
  static bool copeLockGuard(bool release, int &id);
  explicit LockGuard(int id);
  virtual ~LockGuard();
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;
  bool holds() const { return id_ != -1; }

 private:
  int id_;
};
