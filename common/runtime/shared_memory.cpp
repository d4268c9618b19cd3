/*
 * Named memory regions shared between processes, each backed by a file that is mapped as a whole.
 * UnixShmOpen builds the handle on which the other functions work, and UnixShmClose takes it
 * apart. The QeShareMem functions wrap the UnixShm ones; their read and write also take the
 * region's lock around the copy, while the UnixShm forms leave locking to the caller. The user
 * marks at the end are record locks on bytes of the same file, by which processes can see whether
 * others use a region.
 */
#include "common/runtime/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "common/runtime/ipc_file.h"
#include "common/runtime/ipc_path.h"
#include "common/runtime/qe_result.h"

using qe::ipc::FileMutexOwner;
using qe::ipc::IpcFile;

// The handle owns both the mapping and the open file. address and size describe the mapping made
// at open and do not change afterwards; owner is this handle's state for the file mutex and goes
// into each lock and unlock call.
struct BlkShmTag {
  static constexpr u32 kTag = 0x5353484D;
  u32 tag = kTag;
  void *address = nullptr;
  u32 size = 0;
  IpcFile *file = nullptr;
  FileMutexOwner owner;
};

namespace {

constexpr u32 kForever = 0xFFFFFFFF;

// Gate of the functions that take an open handle: it must carry the tag, a file and a mapping.
bool Valid(const BlkShmTag *h) {
  return h != nullptr && h->tag == BlkShmTag::kTag && h->file != nullptr && h->address != nullptr;
}

bool InBounds(const BlkShmTag *h, u32 offset, u32 len) {
  // Widened before adding, as a 32-bit sum could wrap: offset 0xFFFFFFFF with len 2 would become 1
  // and pass.
  return static_cast<u64>(offset) + len <= h->size;
}

// Any process of this user may shorten the file under our mapping, and touching a mapped page past the
// file's end raises SIGBUS. The copies check the file's length first; code that works on the mapping
// directly (GetData) relies on the processes of its own user, which could as well kill or trace it.
bool FileHolds(const BlkShmTag *h, u32 offset, u32 len) {
  struct stat st;
  return fstat(h->file->fd, &st) == 0 && static_cast<u64>(st.st_size) >= static_cast<u64>(offset) + len;
}

}  // namespace

// A size above 0 asks for a region of that many bytes; size 0 joins one that exists. *h is written
// only on success.
QE_API u32 UnixShmOpen(const char *name, u32 size, BlkShmTag **h) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  char path[qe::ipc::kPathBufferSize];
  if (!qe::ipc::FileName2Path(name, QE_IPC_TYPE_SHM, path, sizeof path)) return QE_ERR_INVALID_PARAM;
  // The same failure means different things: a region could not be made, or the one to join is not
  // there.
  const u32 failure = size > 0 ? QE_ERR_CREATE_IPC : QE_ERR_IPC_MISSING;
  auto *handle = new (std::nothrow) BlkShmTag;
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  u32 created = 0;
  handle->file = qe::ipc::FileOpen(path, size, true, &created);
  if (handle->file == nullptr) {
    delete handle;
    return failure;
  }
  // Joining maps what the file holds now (another process may have grown it).
  u32 mapSize = size;
  struct stat st;
  // A file longer than a u32 can express, or one whose length cannot be read, counts as size 0 and
  // so fails below.
  if (size == 0) mapSize = fstat(handle->file->fd, &st) == 0 && st.st_size <= 0xFFFFFFFF ? st.st_size : 0;
  // mmap refuses a length of 0, so an empty file takes the failure path directly.
  void *map = mapSize == 0 ? MAP_FAILED
                           : mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, handle->file->fd, 0);
  if (map == MAP_FAILED) {
    // Undoes the steps so far: the file is closed first, because the pointer to it is in the
    // handle.
    qe::ipc::FileClose(handle->file);
    delete handle;
    return failure;
  }
  handle->address = map;
  handle->size = mapSize;
  *h = handle;
  return QE_OK;
}

QE_API u32 QeShareMemOpen(const char *name, u32 size, BlkShmTag **h) { return UnixShmOpen(name, size, h); }

// The first argument is ignored. Only security 0 is supported; any other value is refused before a
// file is touched.
QE_API u32 QeShareMemCreate2(u64, u32 security, const char *name, u32 size, BlkShmTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : UnixShmOpen(name, size, h);
}

// Size 0 makes this a join, so the mapping takes the size the file has now.
QE_API u32 QeShareMemOpen2(u32 security, const char *name, BlkShmTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : UnixShmOpen(name, 0, h);
}

QE_API u32 UnixShmClose(BlkShmTag *h) {
  if (!Valid(h)) return QE_ERR_INVALID_PARAM;
  // The lock is given up while the file is still open, since releasing it needs the file.
  qe::ipc::FileMutexReleaseAll(h->file, &h->owner);
  // An error here returns before the mapping and the handle are released.
  if (u32 rc = qe::ipc::FileClose(h->file); rc != QE_OK) return rc;
  // From here on, addresses handed out by UnixShmGetData are no longer valid.
  munmap(h->address, h->size);
  h->tag = 0;
  delete h;
  return QE_OK;
}

QE_API u32 QeShareMemClose(BlkShmTag *h) { return UnixShmClose(h); }

// Takes no lock. Callers that work on the address have to hold UnixShmLock themselves when others
// may write, and must stop using it once the handle is closed.
QE_API u32 UnixShmGetData(BlkShmTag *h, void **addr) {
  if (!Valid(h) || addr == nullptr) return QE_ERR_INVALID_PARAM;
  *addr = h->address;
  return QE_OK;
}

QE_API u32 QeShareMemGetData(BlkShmTag *h, void **addr) { return UnixShmGetData(h, addr); }

// Answers the size mapped at open; if the file grows later, the answer stays the same.
QE_API u32 UnixShmGetSize(BlkShmTag *h, u32 *size) {
  if (!Valid(h) || size == nullptr) return QE_ERR_INVALID_PARAM;
  *size = h->size;
  return QE_OK;
}

QE_API u32 QeShareMemGetSize(BlkShmTag *h, u32 *size) { return UnixShmGetSize(h, size); }

QE_API u32 UnixShmLock(BlkShmTag *h, u32 timeoutMs) {
  if (!Valid(h)) return QE_ERR_INVALID_PARAM;
  return qe::ipc::FileMutexWait(h->file, &h->owner, timeoutMs);
}

QE_API u32 QeShareMemLock(BlkShmTag *h) { return UnixShmLock(h, kForever); }
QE_API u32 QeShareMemLockTimeout(BlkShmTag *h, u32 timeoutMs) { return UnixShmLock(h, timeoutMs); }

QE_API u32 UnixShmUnlock(BlkShmTag *h) {
  if (!Valid(h)) return QE_ERR_INVALID_PARAM;
  return qe::ipc::FileMutexRelease(h->file, &h->owner);
}

QE_API u32 QeShareMemUnlock(BlkShmTag *h) { return UnixShmUnlock(h); }

// Takes no lock; QeShareMemRead is the locking form. A range outside the mapping answers
// QE_ERR_NO_MEMORY, and a file that has become too short answers QE_ERR_INVALID_DATA.
QE_API u32 UnixShmRead(BlkShmTag *h, u32 offset, void *out, u32 len) {
  if (!Valid(h) || out == nullptr) return QE_ERR_INVALID_PARAM;
  // len 0 at offset == size passes; one byte there does not.
  if (!InBounds(h, offset, len)) return QE_ERR_NO_MEMORY;
  if (!FileHolds(h, offset, len)) return QE_ERR_INVALID_DATA;
  std::memcpy(out, static_cast<const u8 *>(h->address) + offset, len);
  return QE_OK;
}

QE_API u32 UnixShmWrite(BlkShmTag *h, u32 offset, const void *in, u32 len) {
  if (!Valid(h) || in == nullptr) return QE_ERR_INVALID_PARAM;
  if (!InBounds(h, offset, len)) return QE_ERR_NO_MEMORY;
  if (!FileHolds(h, offset, len)) return QE_ERR_INVALID_DATA;
  // The mapping is MAP_SHARED, so other processes that map the file see these bytes without a
  // further call.
  std::memcpy(static_cast<u8 *>(h->address) + offset, in, len);
  return QE_OK;
}

namespace {

// Runs copy under the region's lock, waiting without a time limit. If the lock cannot be taken,
// copy does not run and the lock's error is returned; otherwise the lock is released whether copy
// succeeded or not, and the answer is copy's own.
template <typename Copy>
u32 Locked(BlkShmTag *h, Copy copy) {
  if (u32 rc = UnixShmLock(h, kForever); rc != QE_OK) return rc;
  u32 rc = copy();
  UnixShmUnlock(h);
  return rc;
}

}  // namespace

QE_API u32 QeShareMemRead(BlkShmTag *h, u32 offset, void *out, u32 len) {
  // Checked before locking, so that a bad argument is answered without waiting for another holder.
  if (!Valid(h) || out == nullptr) return QE_ERR_INVALID_PARAM;
  return Locked(h, [&] { return UnixShmRead(h, offset, out, len); });
}

QE_API u32 QeShareMemWrite(BlkShmTag *h, u32 offset, const void *in, u32 len) {
  if (!Valid(h) || in == nullptr) return QE_ERR_INVALID_PARAM;
  return Locked(h, [&] { return UnixShmWrite(h, offset, in, len); });
}

namespace qe::ipc {
namespace {

constexpr off_t kFirstUserMark = 0x100;  // the file layer locks bytes 0 to 2
constexpr u32 kUserMarks = 0x10000;

// Describes a lock on the single byte that stands for the mark: mark 5 is byte 0x105, the last
// mark 0xFFFF is byte 0x100FF. Record locks may lie past the end of a file, so the region need not
// be that long.
struct flock MarkLock(short type, u32 mark) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kFirstUserMark + static_cast<off_t>(mark);
  lock.l_len = 1;
  return lock;
}

}  // namespace

bool ShmSetUserMark(BlkShmTag *h, u32 mark, bool on) {
  if (!Valid(h) || mark >= kUserMarks) return false;
  // A read lock is shared, so several processes can hold the same mark at once.
  if (on) return FileRecordLockGet(h->file->fd, MarkLock(F_RDLCK, mark), kForever) == QE_OK;
  struct flock unlock = MarkLock(F_UNLCK, mark);
  // Giving up a lock never has to wait, so the non-waiting call is enough.
  return fcntl(h->file->fd, F_SETLK, &unlock) == 0;
}

// Answers 1 when another process holds the mark, 0 when none does and -1 on an error, so the
// result must not be used as a plain truth value. It describes the moment of the call only.
int ShmOtherUsers(BlkShmTag *h, u32 mark) {
  if (!Valid(h) || mark >= kUserMarks) return -1;
  // A write lock conflicts with any read lock on the byte. F_GETLK only asks and takes nothing; it
  // skips the caller's own locks, and sets l_type to F_UNLCK when nothing stands in the way.
  struct flock probe = MarkLock(F_WRLCK, mark);
  if (fcntl(h->file->fd, F_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace qe::ipc
