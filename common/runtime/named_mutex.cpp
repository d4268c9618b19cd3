/*
 * Puts two kinds of mutex behind one handle: named ones, locked through an IPC file and shared
 * between processes, and nameless ones, a pthread mutex within the process. Creating with a null
 * or empty name picks the nameless kind, and the handle remembers the choice. Wait, release and
 * destroy first check the handle and then branch on that choice. The UnixMtx functions forward to
 * the Qe ones, while the UnixNamelessMtx functions work on a bare pthread mutex.
 */
#include "common/runtime/named_mutex.h"

#include <cerrno>
#include <new>

#include "common/runtime/ipc_file.h"
#include "common/runtime/ipc_path.h"
#include "common/runtime/ipc_wait.h"
#include "common/runtime/qe_result.h"

using qe::ipc::FileMutexOwner;
using qe::ipc::IpcFile;

struct BlkMutexTag {
  static constexpr u32 kTag = 0x004D5458;
  u32 tag = kTag;
  u32 created = 0;
  u32 nameless = 0;
  pthread_mutex_t *local = nullptr;  // nameless only
  IpcFile *file = nullptr;           // named only
  // Hold state of this handle, passed along with the file to each wait and release.
  FileMutexOwner owner;
};

namespace {

// The lock sits on byte 2, so the file needs bytes 0 to 2.
constexpr u32 kMutexFileSize = 3;

// Rejects null, then a wrong tag, then a handle without the object its kind needs.
u32 CheckHandle(BlkMutexTag *h) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  if (h->tag != BlkMutexTag::kTag) return QE_ERR_BAD_HANDLE;
  if (h->nameless ? h->local == nullptr : h->file == nullptr) return QE_ERR_INVALID_DATA;
  return QE_OK;
}

// Opens the named mutex file: size 0 joins a living file only.
u32 OpenNamed(const char *name, u32 size, u32 failure, u32 *created, BlkMutexTag **h) {
  char path[qe::ipc::kPathBufferSize];
  if (!qe::ipc::FileName2Path(name, QE_IPC_TYPE_MUTEX, path, sizeof path)) return QE_ERR_INVALID_PARAM;
  auto *handle = new (std::nothrow) BlkMutexTag;
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  handle->file = qe::ipc::FileOpen(path, size, false, &handle->created);
  if (handle->file == nullptr) {
    delete handle;
    return failure;
  }
  if (created != nullptr) *created = handle->created;
  *h = handle;
  return QE_OK;
}

}  // namespace

QE_API u32 QeMutexCreateEx(const char *name, u32 *created, BlkMutexTag **h) {
  if (created == nullptr || h == nullptr) return QE_ERR_INVALID_PARAM;
  if (name != nullptr && name[0] != '\0') return OpenNamed(name, kMutexFileSize, QE_ERR_CREATE_IPC, created, h);
  auto *handle = new (std::nothrow) BlkMutexTag;
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  handle->nameless = 1;
  handle->local = UnixNamelessMtxInit();
  if (handle->local == nullptr) {
    delete handle;
    return QE_ERR_NO_MEMORY;
  }
  *created = 0;
  *h = handle;
  return QE_OK;
}

QE_API u32 QeMutexCreate(const char *name, BlkMutexTag **h) {
  u32 created = 0;
  return QeMutexCreateEx(name, &created, h);
}

QE_API u32 QeMutexCreate2(u32 security, const char *name, u32 *created, BlkMutexTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : QeMutexCreateEx(name, created, h);
}

QE_API u32 QeMutexOpen(const char *name, BlkMutexTag **h) {
  if (h == nullptr || name == nullptr || name[0] == '\0') return QE_ERR_INVALID_PARAM;
  return OpenNamed(name, 0, QE_ERR_IPC_MISSING, nullptr, h);
}

QE_API u32 QeMutexOpen2(u32 security, const char *name, BlkMutexTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : QeMutexOpen(name, h);
}

QE_API u32 QeMutexWait(BlkMutexTag *h, u32 timeoutMs) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  // The cast turns 0xFFFFFFFF into -1, which blocks. Values from 0x80000000 to 0xFFFFFFFE also
  // become negative and, like 0, give one try.
  if (h->nameless) return UnixNamelessMtxLock(h->local, static_cast<int>(timeoutMs));
  return qe::ipc::FileMutexWait(h->file, &h->owner, timeoutMs);
}

QE_API u32 QeMutexRelease(BlkMutexTag *h) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (h->nameless) return UnixNamelessMtxUnlock(h->local);
  return qe::ipc::FileMutexRelease(h->file, &h->owner);
}

// Frees the handle only after its mutex or file has been closed. If that fails, the handle keeps
// its tag and memory and still belongs to the caller.
QE_API u32 QeMutexDestroy(BlkMutexTag *h) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (h->nameless) {
    u32 rc = UnixNamelessMtxDeinit(&h->local);
    if (rc != QE_OK) return rc;
  } else {
    // A holder that closes its handle gives the lock back; it would otherwise stay taken for good.
    qe::ipc::FileMutexReleaseAll(h->file, &h->owner);
    u32 rc = qe::ipc::FileClose(h->file);
    if (rc != QE_OK) return rc;
  }
  h->tag = 0;
  delete h;
  return QE_OK;
}

// Tells whether opening this handle created the file; it stays 0 for a nameless mutex.
QE_API u32 UnixMtxGetFlag(BlkMutexTag *h, u32 *flag) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (flag == nullptr) return QE_ERR_INVALID_PARAM;
  *flag = h->created;
  return QE_OK;
}

QE_API u32 UnixMtxCreate(const char *name, u32 *created, BlkMutexTag **h) { return QeMutexCreateEx(name, created, h); }
QE_API u32 UnixMtxOpen(const char *name, BlkMutexTag **h) { return QeMutexOpen(name, h); }
QE_API u32 UnixMtxWait(BlkMutexTag *h, u32 timeoutMs) { return QeMutexWait(h, timeoutMs); }
QE_API u32 UnixMtxRelease(BlkMutexTag *h) { return QeMutexRelease(h); }
QE_API u32 UnixMtxDestroy(BlkMutexTag *h) { return QeMutexDestroy(h); }

// Initialises storage the caller owns. Null passes straight through, so UnixNamelessMtxInit can
// hand over a failed allocation unchecked.
QE_API pthread_mutex_t *UnixNamelessMtxInitEx(pthread_mutex_t *mutex) {
  if (mutex != nullptr) qe::ipc::InitRecursiveMutex(mutex);
  return mutex;
}

QE_API pthread_mutex_t *UnixNamelessMtxInit() {
  auto *mutex = new (std::nothrow) pthread_mutex_t;
  return UnixNamelessMtxInitEx(mutex);
}

QE_API u32 UnixNamelessMtxLock(pthread_mutex_t *mutex, int timeoutMs) {
  if (mutex == nullptr) return QE_ERR_INVALID_PARAM;
  if (timeoutMs == -1) return pthread_mutex_lock(mutex) == 0 ? QE_OK : QE_ERR_LOCK;
  for (int tries = 0;;) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc == 0) return QE_OK;
    // EBUSY means another thread holds the mutex and is worth another try; other codes end the
    // wait.
    if (rc != EBUSY) return QE_ERR_LOCK;
    qe::ipc::PauseMs(1);
    // Counts tries, not elapsed time: timeoutMs 3 makes three tries, each followed by a pause of 1
    // ms, then gives up.
    if (++tries >= timeoutMs) return QE_ERR_TIMEOUT;
  }
}

// A thread that does not hold the recursive mutex cannot unlock it and gets QE_ERR_INVALID_PARAM,
// the same code as for null.
QE_API u32 UnixNamelessMtxUnlock(pthread_mutex_t *mutex) {
  if (mutex == nullptr || pthread_mutex_unlock(mutex) != 0) return QE_ERR_INVALID_PARAM;
  return QE_OK;
}

// Meant for mutexes from UnixNamelessMtxInit, since it deletes the storage. The caller's pointer
// is set to null, so a second call does nothing and returns QE_OK.
QE_API u32 UnixNamelessMtxDeinit(pthread_mutex_t **mutex) {
  if (mutex == nullptr) return QE_ERR_INVALID_PARAM;
  if (*mutex != nullptr) {
    pthread_mutex_destroy(*mutex);
    delete *mutex;
    *mutex = nullptr;
  }
  return QE_OK;
}
