#include "common/runtime/event.h"

#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "common/runtime/ipc_file.h"
#include "common/runtime/ipc_path.h"
#include "common/runtime/ipc_wait.h"
#include "common/runtime/qe_result.h"

struct BlkEventTag {
  static constexpr u32 kTag = 0x4553454D;
  u32 tag = kTag;
  int semid = -1;  // an unnamed event: its private semaphore
  u8 isPrivate = 0;
  u8 created = 0;
  qe::ipc::IpcFile *file = nullptr;  // a named event: its file in the per-user folder
  u32 *state = nullptr;              // and the state word mapped from it: 1 set, 0 not set
};

namespace {

constexpr u32 kEventFileSize = 8;
constexpr u32 kForever = 0xFFFFFFFF;
constexpr u32 kPollMs = 8;
constexpr int kNonBlockingRetries = 5;

int Op(int semid, unsigned short num, short delta, short flags) {
  struct sembuf op = {num, delta, flags};
  return semop(semid, &op, 1);
}

void Remove(int semid) { semctl(semid, 0, IPC_RMID); }

int PrivateCreate() {
  int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (id < 0) return -1;
  if (Op(id, 0, 0, IPC_NOWAIT) != 0) {
    Remove(id);
    return -1;
  }
  return id;
}

u32 CheckHandle(BlkEventTag *h) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  return h->tag == BlkEventTag::kTag ? QE_OK : QE_ERR_BAD_HANDLE;
}

// Non-blocking tries kPollMs apart until the runtime's clock passes the limit. tryTake answers QE_OK,
// QE_ERR_NOT_NOW while the event is not set, or an error.
template <typename TryTake>
u32 PollUntil(u32 timeoutMs, TryTake tryTake) {
  const u64 deadline = qe::ipc::NowMs() + timeoutMs;
  for (;;) {
    u32 rc = tryTake();
    if (rc != QE_ERR_NOT_NOW) return rc;
    if (qe::ipc::NowMs() > deadline) return QE_ERR_TIMEOUT;
    qe::ipc::PauseMs(kPollMs);
  }
}

// A named event is a state word in a file of the per-user folder, found by its name there: no key in the
// machine-wide System V key space that another user could take first. Waiters block on the word with a
// shared futex; the file layer's lock bytes tell a living event from one whose users all died.
std::atomic_ref<u32> State(BlkEventTag *h) { return std::atomic_ref<u32>(*h->state); }

// A process of this user that shortened the file would turn a touch of the word into SIGBUS.
bool StateHeld(BlkEventTag *h) {
  struct stat st;
  return fstat(h->file->fd, &st) == 0 && st.st_size >= kEventFileSize;
}

u32 TakeState(BlkEventTag *h) {
  if (!StateHeld(h)) return QE_ERR_GENERAL;
  u32 expected = 1;
  return State(h).compare_exchange_strong(expected, 0) ? QE_OK : QE_ERR_NOT_NOW;
}

u32 WaitNamed(BlkEventTag *h, u32 timeoutMs) {
  if (timeoutMs == 0) return TakeState(h);
  if (timeoutMs != kForever) return PollUntil(timeoutMs, [h] { return TakeState(h); });
  for (;;) {
    if (u32 rc = TakeState(h); rc != QE_ERR_NOT_NOW) return rc;
    if (syscall(SYS_futex, h->state, FUTEX_WAIT, 0, nullptr, nullptr, 0) != 0 && errno != EAGAIN && errno != EINTR)
      return QE_ERR_GENERAL;
  }
}

u32 WriteState(BlkEventTag *h, u32 value) {
  if (!StateHeld(h)) return QE_ERR_WRITE;
  State(h).store(value);
  if (value != 0) syscall(SYS_futex, h->state, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return QE_OK;
}

// Opens the event's file (size 0 joins a living one only) and maps its state word.
u32 OpenNamed(const char *name, u32 size, BlkEventTag **h) {
  char path[qe::ipc::kPathBufferSize];
  if (!qe::ipc::FileName2Path(name, QE_IPC_TYPE_EVENT, path, sizeof path)) return QE_ERR_CREATE_IPC;
  auto *handle = new (std::nothrow) BlkEventTag;
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  u32 created = 0;
  handle->file = qe::ipc::FileOpen(path, size, true, &created);
  struct stat st;
  void *map = MAP_FAILED;
  if (handle->file != nullptr && fstat(handle->file->fd, &st) == 0 && st.st_size >= kEventFileSize)
    map = mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, handle->file->fd, 0);
  if (map == MAP_FAILED) {
    if (handle->file != nullptr) qe::ipc::FileClose(handle->file);
    delete handle;
    return QE_ERR_CREATE_IPC;
  }
  handle->state = static_cast<u32 *>(map);
  handle->created = static_cast<u8>(created);
  *h = handle;
  return QE_OK;
}

}  // namespace

QE_API u32 UnixSemTimedWait(int semid, int semnum, int undo, u32 timeoutMs) {
  const short undoFlag = undo != 0 ? SEM_UNDO : 0;
  if (timeoutMs == kForever) {
    for (;;) {
      if (Op(semid, semnum, -1, undoFlag) == 0) return QE_OK;
      if (errno != EINTR) return QE_ERR_GENERAL;
    }
  }
  if (timeoutMs == 0) {
    for (int i = 0; i <= kNonBlockingRetries; ++i) {
      if (Op(semid, semnum, -1, undoFlag | IPC_NOWAIT) == 0) return QE_OK;
      if (errno == EAGAIN) return QE_ERR_NOT_NOW;
      if (errno != EINTR) return QE_ERR_GENERAL;
    }
    return QE_ERR_GENERAL;
  }
  return PollUntil(timeoutMs, [&]() -> u32 {
    for (;;) {
      if (Op(semid, semnum, -1, undoFlag | IPC_NOWAIT) == 0) return QE_OK;
      if (errno == EAGAIN) return QE_ERR_NOT_NOW;
      if (errno != EINTR) return QE_ERR_GENERAL;
    }
  });
}

QE_API u32 UnixEventCreate(const char *name, u32 *created, BlkEventTag **h) {
  if (created == nullptr || h == nullptr) return QE_ERR_INVALID_PARAM;
  if (name != nullptr && name[0] != '\0') {
    if (u32 rc = OpenNamed(name, kEventFileSize, h); rc != QE_OK) return rc;
    *created = (*h)->created;
    return QE_OK;
  }
  auto *handle = new (std::nothrow) BlkEventTag;
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  handle->isPrivate = 1;
  handle->created = 1;
  handle->semid = PrivateCreate();
  if (handle->semid < 0) {
    delete handle;
    return QE_ERR_CREATE_IPC;
  }
  *created = 1;
  *h = handle;
  return QE_OK;
}

QE_API u32 QeEventCreateEx(const char *name, u32 *created, BlkEventTag **h) { return UnixEventCreate(name, created, h); }

QE_API u32 QeEventCreate(const char *name, BlkEventTag **h) {
  u32 created = 0;
  return UnixEventCreate(name, &created, h);
}

QE_API u32 QeEventCreate2(u32 security, const char *name, u32 *created, BlkEventTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : UnixEventCreate(name, created, h);
}

QE_API u32 UnixEventOpen(const char *name, BlkEventTag **h) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  if (name == nullptr || name[0] == '\0') return QE_ERR_NOT_FOUND;
  return OpenNamed(name, 0, h);
}

QE_API u32 QeEventOpen(const char *name, BlkEventTag **h) { return UnixEventOpen(name, h); }

QE_API u32 QeEventOpen2(u32 security, const char *name, BlkEventTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : UnixEventOpen(name, h);
}

QE_API u32 UnixEventWait(BlkEventTag *h, u32 timeoutMs) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (!h->isPrivate) return WaitNamed(h, timeoutMs);
  return UnixSemTimedWait(h->semid, 0, 0, timeoutMs);
}

QE_API u32 QeEventWait(BlkEventTag *h, u32 timeoutMs) { return UnixEventWait(h, timeoutMs); }

namespace {

u32 SetState(BlkEventTag *h, u32 value) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (!h->isPrivate) return WriteState(h, value);
  union {
    int val;
    struct semid_ds *buf;
  } arg;
  arg.val = static_cast<int>(value);
  return semctl(h->semid, 0, SETVAL, arg) == 0 ? QE_OK : QE_ERR_WRITE;
}

}  // namespace

QE_API u32 UnixEventSet(BlkEventTag *h) { return SetState(h, 1); }

QE_API u32 QeEventSet(BlkEventTag *h) { return UnixEventSet(h); }

QE_API u32 UnixEventReset(BlkEventTag *h) { return SetState(h, 0); }

QE_API u32 QeEventReset(BlkEventTag *h) { return UnixEventReset(h); }

QE_API u32 UnixEventClose(BlkEventTag *h) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (h->isPrivate) {
    Remove(h->semid);
  } else {
    if (u32 rc = qe::ipc::FileClose(h->file); rc != QE_OK) return rc;
    munmap(h->state, kEventFileSize);
  }
  h->tag = 0;
  delete h;
  return QE_OK;
}

QE_API u32 QeEventClose(BlkEventTag *h) { return UnixEventClose(h); }
