#include "common/runtime/thread.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>

#include "common/runtime/ipc_wait.h"
#include "common/runtime/qe_result.h"

namespace {

// Whether the body has returned (or was unwound by a cancellation). Shared with the running thread, so a
// handle closed early never leaves the thread writing into freed memory. A signal-0 probe cannot tell
// this on Linux: it succeeds for a thread that has ended but is not joined yet.
struct ThreadLife {
  std::atomic<bool> exited{false};
};

struct StartBlock {
  QeThreadStart start;
  void *arg;
  std::shared_ptr<ThreadLife> life;
};

void *Trampoline(void *p) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock *>(p));
  struct MarkExited {
    ThreadLife &life;
    ~MarkExited() { life.exited.store(true); }
  } mark{*block->life};
  block->start(block->arg);
  return nullptr;
}

constexpr u32 kEndChecks = 30;
constexpr u32 kEndPauseMs = 100;

}  // namespace

struct BlkThreadTag {
  pthread_t thread{};
  bool hasThread = false;
  bool joined = false;
  std::atomic<u32> state{QE_THREAD_NEW};
  std::shared_ptr<ThreadLife> life = std::make_shared<ThreadLife>();

  bool Running() const { return hasThread && !joined && !life->exited.load(); }
  u32 Join() {
    if (!hasThread || joined) return QE_OK;
    int rc = pthread_join(thread, nullptr);
    joined = rc == 0;
    return rc == 0 ? QE_OK : QE_ERR_GENERAL;
  }
};

QE_API u32 QeThreadBegin(QeThreadStart start, void *arg, BlkThreadTag **t) {
  if (start == nullptr || t == nullptr) return QE_ERR_INVALID_PARAM;
  auto *handle = new (std::nothrow) BlkThreadTag;
  auto *block = handle == nullptr ? nullptr : new (std::nothrow) StartBlock{start, arg, handle->life};
  if (block == nullptr) {
    delete handle;
    return QE_ERR_NO_MEMORY;
  }
  // Published first, so a body that was handed t inside arg finds its own, usable handle.
  *t = handle;
  handle->hasThread = true;
  // The caller's cancellation settings are left alone; the new thread keeps deferred cancellation.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  int rc = pthread_create(&handle->thread, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    delete handle;
    *t = nullptr;
    return QE_ERR_GENERAL;
  }
  return QE_OK;
}

QE_API u32 QeThreadShouldExit(BlkThreadTag *t) {
  pthread_testcancel();
  return t != nullptr && t->state.load() == QE_THREAD_EXIT_ASKED ? 1 : 0;
}

QE_API u32 QeThreadGetState(BlkThreadTag *t) {
  return t == nullptr || !t->hasThread ? 0 : t->state.load();
}

QE_API u32 QeThreadSetState(BlkThreadTag *t, int state) {
  if (t == nullptr || !t->hasThread || state < 1 || state > 3) return QE_ERR_INVALID_PARAM;
  t->state.store(static_cast<u32>(state));
  return QE_OK;
}

QE_API u32 QeThreadEnd(BlkThreadTag *t) {
  if (t == nullptr || !t->hasThread) return QE_ERR_INVALID_PARAM;
  t->state.store(QE_THREAD_EXIT_ASKED);
  for (u32 check = 1; t->Running(); ++check) {
    if (check == kEndChecks) {
      pthread_cancel(t->thread);
      break;
    }
    qe::ipc::PauseMs(kEndPauseMs);
  }
  t->Join();
  t->state.store(QE_THREAD_EXITED);
  delete t;
  return QE_OK;
}

QE_API u32 QeThreadWaitExit(BlkThreadTag *t, int count) {
  if (t == nullptr || !t->hasThread) return QE_ERR_INVALID_PARAM;
  if (t->state.load() == QE_THREAD_EXITED) return QE_OK;
  if (count == -1) {
    u32 rc = t->Join();
    if (rc != QE_OK) return rc;
  } else {
    for (int i = 0; t->Running(); ++i) {
      if (i >= count) return QE_ERR_TIMEOUT;
      qe::ipc::PauseMs(1);
    }
  }
  t->state.store(QE_THREAD_EXITED);
  return QE_OK;
}

QE_API u32 QeThreadCloseHandle(BlkThreadTag *t) {
  if (t == nullptr) return QE_ERR_INVALID_PARAM;
  // The thread runs on untouched; detaching only lets the system reclaim it when it ends.
  if (t->hasThread && !t->joined) pthread_detach(t->thread);
  delete t;
  return QE_OK;
}
