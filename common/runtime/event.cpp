#include "common/runtime/event.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/runtime/ipc_path.h"
#include "common/runtime/ipc_wait.h"
#include "common/runtime/qe_result.h"

struct BlkEventTag {
  static constexpr u32 kTag = 0x4553454D;
  u32 tag = kTag;
  int semid = -1;
  u8 isPrivate = 0;
  u8 created = 0;
};

namespace {

constexpr int kEventKeyType = 2;  // keys hash "e." + name
constexpr int kStateSem = 0;
constexpr int kUsersSem = 1;
constexpr u32 kForever = 0xFFFFFFFF;
constexpr int kOpenTries = 10;
constexpr u32 kOpenPauseMs = 100;
constexpr int kCreateWaits = 3;
constexpr u32 kCreatePauseMs = 50;
constexpr u32 kPollMs = 8;
constexpr int kNonBlockingRetries = 5;

union SemArg {
  int val;
  struct semid_ds *buf;
};

bool Vanished() { return errno == EINVAL || errno == EIDRM; }

int Op(int semid, unsigned short num, short delta, short flags) {
  struct sembuf op = {num, delta, flags};
  return semop(semid, &op, 1);
}

int SetValue(int semid, int num, int value) {
  SemArg arg;
  arg.val = value;
  return semctl(semid, num, SETVAL, arg);
}

void Remove(int semid) { semctl(semid, 0, IPC_RMID); }

// Joins an existing, initialised, living set of this user. A set whose users all died is reported
// through *staleId.
int SemOpen(key_t key, int *staleId) {
  *staleId = -1;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    if (attempt > 0) qe::ipc::PauseMs(kOpenPauseMs);
    int id = semget(key, 0, 0);
    if (id < 0) return -1;
    struct semid_ds ds = {};
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) {
      if (Vanished()) continue;
      return -1;
    }
    // Only a set of this user with the event's shape is joined: another user cannot hand us one.
    if (ds.sem_perm.uid != geteuid() || (ds.sem_perm.mode & 077) != 0 || ds.sem_nsems != 2) return -1;
    if (ds.sem_otime == 0) continue;  // its creator has not finished setting it up
    int users = semctl(id, kUsersSem, GETVAL);
    if (users < 0) {
      if (Vanished()) continue;
      return -1;
    }
    if (users == 0) {
      *staleId = id;
      return -1;
    }
    if (Op(id, kUsersSem, 1, SEM_UNDO) == 0) return id;
    if (!Vanished()) return -1;
  }
  return -1;
}

int SemCreate(key_t key, u8 *created) {
  for (int waits = 0;;) {
    int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
      struct sembuf ops[2] = {{kStateSem, 0, 0}, {kUsersSem, 1, SEM_UNDO}};
      if (SetValue(id, kStateSem, 0) != 0 || semop(id, ops, 2) != 0) {
        Remove(id);
        return -1;
      }
      *created = 1;
      return id;
    }
    if (errno != EEXIST) return -1;
    int staleId = -1;
    id = SemOpen(key, &staleId);
    if (id >= 0) {
      *created = 0;
      return id;
    }
    if (staleId >= 0) {
      Remove(staleId);
      continue;
    }
    if (++waits > kCreateWaits) return -1;
    qe::ipc::PauseMs(kCreatePauseMs);
  }
}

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
  const u64 deadline = qe::ipc::NowMs() + timeoutMs;
  for (;;) {
    if (Op(semid, semnum, -1, undoFlag | IPC_NOWAIT) == 0) return QE_OK;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return QE_ERR_GENERAL;
    if (qe::ipc::NowMs() > deadline) return QE_ERR_TIMEOUT;
    qe::ipc::PauseMs(kPollMs);
  }
}

QE_API u32 UnixEventCreate(const char *name, u32 *created, BlkEventTag **h) {
  if (created == nullptr || h == nullptr) return QE_ERR_INVALID_PARAM;
  auto *handle = new (std::nothrow) BlkEventTag;
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  key_t key = static_cast<key_t>(UnixName2Key(kEventKeyType, name));
  if (key == 0) {
    handle->isPrivate = 1;
    handle->created = 1;
    handle->semid = PrivateCreate();
  } else {
    handle->semid = SemCreate(key, &handle->created);
  }
  if (handle->semid < 0) {
    delete handle;
    return QE_ERR_CREATE_IPC;
  }
  *created = handle->created;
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
  int staleId = -1;
  int id = SemOpen(static_cast<key_t>(UnixName2Key(kEventKeyType, name)), &staleId);
  if (id < 0) return QE_ERR_CREATE_IPC;
  auto *handle = new (std::nothrow) BlkEventTag;
  if (handle == nullptr) {
    Op(id, kUsersSem, -1, SEM_UNDO);
    return QE_ERR_NO_MEMORY;
  }
  handle->semid = id;
  *h = handle;
  return QE_OK;
}

QE_API u32 QeEventOpen(const char *name, BlkEventTag **h) { return UnixEventOpen(name, h); }

QE_API u32 QeEventOpen2(u32 security, const char *name, BlkEventTag **h) {
  return security != 0 ? QE_ERR_NOT_SUPPORTED : UnixEventOpen(name, h);
}

QE_API u32 UnixEventWait(BlkEventTag *h, u32 timeoutMs) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  return UnixSemTimedWait(h->semid, kStateSem, 0, timeoutMs);
}

QE_API u32 QeEventWait(BlkEventTag *h, u32 timeoutMs) { return UnixEventWait(h, timeoutMs); }

QE_API u32 UnixEventSet(BlkEventTag *h) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  return SetValue(h->semid, kStateSem, 1) == 0 ? QE_OK : QE_ERR_WRITE;
}

QE_API u32 QeEventSet(BlkEventTag *h) { return UnixEventSet(h); }

QE_API u32 UnixEventReset(BlkEventTag *h) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  return SetValue(h->semid, kStateSem, 0) == 0 ? QE_OK : QE_ERR_WRITE;
}

QE_API u32 QeEventReset(BlkEventTag *h) { return UnixEventReset(h); }

QE_API u32 UnixEventClose(BlkEventTag *h) {
  if (u32 rc = CheckHandle(h); rc != QE_OK) return rc;
  if (h->isPrivate) {
    Remove(h->semid);
  } else {
    int users = semctl(h->semid, kUsersSem, GETVAL);
    if (users < 0 && !Vanished()) return QE_ERR_GENERAL;
    if (users >= 2) {
      if (Op(h->semid, kUsersSem, -1, SEM_UNDO) != 0) return QE_ERR_WRITE;
    } else if (users >= 0) {
      Remove(h->semid);
    }
  }
  h->tag = 0;
  delete h;
  return QE_OK;
}

QE_API u32 QeEventClose(BlkEventTag *h) { return UnixEventClose(h); }
