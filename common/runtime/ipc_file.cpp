/*
 * Keeps one open descriptor per named file in this process and uses record locks on it to agree
 * with other processes. FileOpen and FileClose run inside a transaction for the path, so threads
 * here handle one path in turn; a path already in the registry only gains a count, any other goes
 * through JoinFile or CreateOrJoin. Those two take byte 0, then their share of byte 1, and only
 * then let byte 0 go. FileMutexWait takes the record's mutex before byte 2, and FileMutexRelease
 * gives them back in reverse order.
 */
#include "common/runtime/ipc_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/runtime/ipc_wait.h"
#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_result.h"

namespace qe::ipc {
namespace {

constexpr int kOpenAttempts = 10;
constexpr int kJoinAttempts = 10;
constexpr u32 kRetryPauseMs = 10;
constexpr u32 kForever = 0xFFFFFFFF;

// The length must be 1, because 0 would lock everything up to the end of the file. Record locks
// may lie past the end, so these bytes can be locked in an empty file too.
struct flock ByteLock(short type, off_t byte) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

bool Lock(int fd, short type, off_t byte) { return FileRecordLockGet(fd, ByteLock(type, byte), kForever) == QE_OK; }
void Unlock(int fd, off_t byte) {
  struct flock lock = ByteLock(F_UNLCK, byte);
  fcntl(fd, F_SETLK, &lock);
}

// Lengthens a file to `size` under the set-up lock; never shortens it (another process may map more).
bool GrowUnderSetupLock(int fd, u32 size) {
  if (!Lock(fd, F_WRLCK, 0)) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(size) || ftruncate(fd, size) == 0);
  Unlock(fd, 0);
  return ok;
}

// An IPC file must be a regular file of this user; a wider mode left by someone is narrowed.
bool OwnedRegularFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  // A mode of 0644 shares the bits 044 with 077 and is cut to 0600; a file that is already 0600 is
  // left alone.
  return (st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0;
}

// Compares device and inode, because the path may have been removed or made anew between open and
// the lock on byte 0. A lock on a removed file would exclude nobody who opens the path later.
bool SameFile(const char *path, int fd) {
  struct stat byPath, byFd;
  return lstat(path, &byPath) == 0 && fstat(fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
         byPath.st_ino == byFd.st_ino;
}

struct Joined {
  int fd = -1;
  u64 length = 0;
  u32 stale = 0;
};

// Joins an existing file. A file nobody holds is stale: refused with mustBeInUse, else taken over. An
// empty file nobody holds is normally a creator between its steps; when it is still empty after the
// retries its creator died, and it is taken over like any stale file.
bool JoinFile(const char *path, bool mustBeInUse, bool zeroStale, Joined *out) {
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    const bool lastAttempt = attempt + 1 == kJoinAttempts;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    if (!OwnedRegularFile(fd) || !Lock(fd, F_WRLCK, 0)) {
      close(fd);
      return false;
    }
    struct stat st{};
    // Gives 1 when another process has the file open, 0 when none has, and -1 when the path now
    // names another file or a call failed.
    int present = SameFile(path, fd) && fstat(fd, &st) == 0 ? CheckShareLock(fd) : -1;
    // With 10 attempts, an empty unheld file is retried on attempts 0 to 8; attempt 9 lets it
    // through to the stale checks below.
    bool retry = present < 0 || (present == 0 && st.st_size == 0 && !lastAttempt);
    if (retry) {
      close(fd);  // drops our byte-0 lock too
      PauseMs(kRetryPauseMs);
      continue;
    }
    u32 stale = present == 0 ? 1 : 0;
    if (stale && mustBeInUse) {
      close(fd);
      return false;
    }
    // Cutting the file to nothing and lengthening it to its old size makes every byte read as
    // zero. Nobody else holds byte 1 here, so no other process loses its contents.
    if (stale && zeroStale && st.st_size > 0 && (ftruncate(fd, 0) != 0 || ftruncate(fd, st.st_size) != 0)) {
      close(fd);
      return false;
    }
    // Presence is taken while byte 0 is still held. In the other order, a closing process could
    // find byte 1 free and remove the file just joined.
    if (!Lock(fd, F_RDLCK, 1)) {
      close(fd);
      return false;
    }
    Unlock(fd, 0);
    out->fd = fd;
    out->length = static_cast<u64>(st.st_size);
    out->stale = stale;
    return true;
  }
  return false;
}

// Creates the file exclusively, or joins it. Answers the descriptor or -1.
int CreateOrJoin(const char *path, u32 size, bool zeroStale, u32 *created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // The umask may have taken bits from the mode given to open, so the mode is set again.
      bool ok = fchmod(fd, 0600) == 0 && Lock(fd, F_WRLCK, 0) && Lock(fd, F_RDLCK, 1);
      struct stat st;
      // Another process may have locked byte 0 first and lengthened the new file, so a file that
      // is long enough is not cut.
      ok = ok && fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(size) || ftruncate(fd, size) == 0);
      if (!ok) {
        unlink(path);
        close(fd);
        return -1;
      }
      Unlock(fd, 0);
      *created = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
    Joined joined;
    if (JoinFile(path, false, zeroStale, &joined)) {
      if (joined.length < size && !GrowUnderSetupLock(joined.fd, size)) {
        close(joined.fd);
        return -1;
      }
      *created = joined.stale;
      return joined.fd;
    }
    // The file may have gone between the failed create and the join, so the next turn tries to
    // create it again. Ten turns of ten 10 ms join pauses plus this one add up to at most 1100 ms,
    // besides the waits for locks.
    PauseMs(kRetryPauseMs);
  }
  return -1;
}

// The reference is counted under the registry mutex before the wait on the transaction, so
// EndTransaction cannot delete the object while a thread queues for it. The registry mutex must be
// free during that wait, since the thread inside the transaction needs it to go on.
PathTransaction *BeginTransaction(Registry *r, const std::string &path) {
  pthread_mutex_lock(&r->mutex);
  PathTransaction *&tx = r->transactions[path];
  if (tx == nullptr) {
    tx = new (std::nothrow) PathTransaction;
    if (tx == nullptr) {
      // The lookup above has already inserted a null entry, which must not stay behind.
      r->transactions.erase(path);
      pthread_mutex_unlock(&r->mutex);
      return nullptr;
    }
    pthread_mutex_init(&tx->mutex, nullptr);
  }
  tx->refs += 1;
  pthread_mutex_unlock(&r->mutex);
  pthread_mutex_lock(&tx->mutex);
  return tx;
}

void EndTransaction(Registry *r, const std::string &path, PathTransaction *tx) {
  pthread_mutex_unlock(&tx->mutex);
  pthread_mutex_lock(&r->mutex);
  // With one thread inside and one waiting, refs is 2; the first to leave makes it 1 and the
  // waiter keeps the same object. The last one out deletes it.
  if (--tx->refs == 0) {
    r->transactions.erase(path);
    pthread_mutex_destroy(&tx->mutex);
    delete tx;
  }
  pthread_mutex_unlock(&r->mutex);
}

// The answer stays valid after the unlock because the caller holds the path's transaction, which
// FileClose also needs before it deletes a record.
IpcFile *FindOpen(Registry *r, const std::string &path) {
  pthread_mutex_lock(&r->mutex);
  auto it = r->files.find(path);
  IpcFile *file = it == r->files.end() ? nullptr : it->second;
  pthread_mutex_unlock(&r->mutex);
  return file;
}

IpcFile *OpenNew(Registry *r, const char *path, u32 size, bool zeroStale, u32 *created) {
  int fd = -1;
  u32 recordSize = size;
  u32 madeHere = 0;
  if (size == 0) {
    Joined joined;
    if (!JoinFile(path, true, false, &joined)) return nullptr;
    // The record keeps its size in 32 bits; a file of 0x100000000 bytes would be recorded as 0.
    if (joined.length > 0xFFFFFFFFull) {
      close(joined.fd);
      return nullptr;
    }
    fd = joined.fd;
    recordSize = static_cast<u32>(joined.length);
  } else {
    fd = CreateOrJoin(path, size, zeroStale, &madeHere);
    if (fd < 0) return nullptr;
  }
  auto *file = new (std::nothrow) IpcFile;
  if (file == nullptr) {
    if (madeHere) unlink(path);
    close(fd);
    return nullptr;
  }
  InitRecursiveMutex(&file->mutex);
  file->path = path;
  file->size = recordSize;
  file->fd = fd;
  file->openCount = 1;
  file->registry = r;
  pthread_mutex_lock(&r->mutex);
  r->files[path] = file;
  pthread_mutex_unlock(&r->mutex);
  *created = madeHere;
  return file;
}

}  // namespace

IpcFile *FileOpen(const char *path, u32 size, bool zeroStale, u32 *created) {
  if (path == nullptr || created == nullptr) return nullptr;
  Registry *r = SHFileDataInit(false);
  if (r == nullptr) return nullptr;
  const std::string key = path;
  PathTransaction *tx = BeginTransaction(r, key);
  if (tx == nullptr) return nullptr;
  IpcFile *file = FindOpen(r, key);
  if (file != nullptr) {
    // Another handle of this process has it open. A larger size grows the file, so that this handle can
    // map all it asked for.
    if (size > file->size) {
      // A failed growth fails this call only; the record and its count stay as the earlier handles
      // need them.
      if (!GrowUnderSetupLock(file->fd, size)) file = nullptr;
      else file->size = size;
    }
    if (file != nullptr) {
      file->openCount += 1;
      *created = 0;
    }
  } else {
    file = OpenNew(r, path, size, zeroStale, created);
  }
  EndTransaction(r, key, tx);
  return file;
}

u32 FileClose(IpcFile *file) {
  if (file == nullptr) return QE_ERR_INVALID_PARAM;
  Registry *r = file->registry;
  // A copy, because the record is deleted before EndTransaction needs the path.
  const std::string key = file->path;
  PathTransaction *tx = r != nullptr ? BeginTransaction(r, key) : nullptr;
  if (r != nullptr && tx == nullptr) return QE_ERR_NO_MEMORY;
  if (file->openCount < 2) {
    // Byte 0 keeps others from joining between the probe and the unlink. On failure the count is
    // unchanged, so the handle can be closed again.
    if (!Lock(file->fd, F_WRLCK, 0)) {
      if (tx != nullptr) EndTransaction(r, key, tx);
      return QE_ERR_LOCK;
    }
    // A failed probe (-1) leaves the file in place, as it may be in use.
    if (CheckShareLock(file->fd) == 0) unlink(file->path.c_str());
    close(file->fd);  // drops every lock of this process on the file
    file->fd = -1;
  }
  file->openCount -= 1;
  if (file->openCount == 0) {
    if (r != nullptr) {
      pthread_mutex_lock(&r->mutex);
      auto it = r->files.find(key);
      if (it != r->files.end() && it->second == file) r->files.erase(it);
      pthread_mutex_unlock(&r->mutex);
    }
    pthread_mutex_destroy(&file->mutex);
    delete file;
  }
  if (tx != nullptr) EndTransaction(r, key, tx);
  return QE_OK;
}

// A limited wait counts tries, each followed by a 1 ms pause: a timeout of 5 gives five tries, and
// 0 still gives one. Interrupted calls are not counted.
u32 FileRecordLockGet(int fd, const struct flock &lock, u32 timeoutMs) {
  if (lock.l_type != F_RDLCK && lock.l_type != F_WRLCK) return QE_ERR_INVALID_PARAM;
  struct flock request = lock;
  if (timeoutMs == kForever) {
    for (;;) {
      if (fcntl(fd, F_SETLKW, &request) == 0) return QE_OK;
      if (errno == EINTR) continue;
      // The system looks for deadlocks by process, not by thread, so it can report a cycle that
      // another thread is about to end; the wait is tried again.
      if (errno != EDEADLK) return QE_ERR_LOCK;
      PauseMs(1);
    }
  }
  for (u32 tries = 0; tries < (timeoutMs == 0 ? 1 : timeoutMs);) {
    if (fcntl(fd, F_SETLK, &request) == 0) return QE_OK;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EDEADLK) return QE_ERR_LOCK;
    PauseMs(1);
    ++tries;
  }
  return QE_ERR_TIMEOUT;
}

int CheckShareLock(int fd) {
  // The probe asks for an exclusive lock, since a shared one would fit beside other shared locks
  // and find nothing. Locks of the calling process are never reported.
  struct flock probe = ByteLock(F_WRLCK, 1);
  if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

u32 FileMutexWait(IpcFile *file, FileMutexOwner *owner, u32 timeoutMs) {
  u64 self = static_cast<u64>(gettid());
  if (self == 0) return QE_ERR_GENERAL;
  if (owner->thread == self && owner->count > 0) {
    owner->count += 1;
    return QE_OK;
  }
  u32 rc = UnixNamelessMtxLock(&file->mutex, static_cast<int>(timeoutMs));
  if (rc != QE_OK) return rc;
  // Byte 2 is taken by the first holder in this process and released by the last, so a second handle
  // of the same thread never lets another process in while the first still counts as held.
  if (file->lockHolders == 0) {
    rc = FileRecordLockGet(file->fd, ByteLock(F_WRLCK, 2), timeoutMs);
    if (rc != QE_OK) {
      // Gives the mutex back, so a failed wait leaves neither lock held.
      UnixNamelessMtxUnlock(&file->mutex);
      return rc;
    }
  }
  file->lockHolders += 1;
  owner->count = 1;
  owner->thread = self;
  return QE_OK;
}

u32 FileMutexRelease(IpcFile *file, FileMutexOwner *owner) {
  u64 self = static_cast<u64>(gettid());
  if (owner->thread != self) return QE_ERR_ACCESS;
  if (owner->count == 0) return QE_ERR_GENERAL;
  if (--owner->count > 0) return QE_OK;
  // With two handles holding, the first release takes lockHolders from 2 to 1 and keeps byte 2;
  // the next finds 1 and frees it.
  if (file->lockHolders == 1) {
    struct flock unlock = ByteLock(F_UNLCK, 2);
    if (fcntl(file->fd, F_SETLK, &unlock) != 0) {
      // The level is put back, so the caller still owns the lock and can release it again.
      owner->count = 1;
      return QE_ERR_RELEASE;
    }
  }
  file->lockHolders -= 1;
  owner->thread = 0;
  u32 rc = UnixNamelessMtxUnlock(&file->mutex);
  if (rc != QE_OK) {
    file->lockHolders += 1;
    owner->thread = self;
    owner->count = 1;
  }
  return rc;
}

void FileMutexReleaseAll(IpcFile *file, FileMutexOwner *owner) {
  if (owner->thread != static_cast<u64>(gettid())) return;
  // Stops at the first failure, because a failed release can put the count back to 1 and the loop
  // would not end.
  while (owner->count > 0 && FileMutexRelease(file, owner) == QE_OK) {
  }
}

}  // namespace qe::ipc
