#include "common/runtime/ipc_registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "common/runtime/atomic.h"
#include "common/runtime/ipc_path.h"
#include "common/runtime/ipc_wait.h"
#include "common/runtime/qe_result.h"

namespace qe::ipc {
namespace {

// The per-process block, a 32-byte POSIX shared-memory object "/qe.<key>.<pid>". It is private to this
// user (0600, owner checked) and only ever trusted by the process that owns it: a block left by a dead
// process whose pid we now carry, or inherited across fork, is stale and is set up anew.
struct BlkSHDataTag {
  u32 tag;
  u32 state;       // 0 new, 1 in use, 2 removed
  u32 count;       // runtime copies using it
  u32 spin;        // 0 free, 1 taken
  u64 address;     // the registry, meaningful inside the owner process only
  u32 ownerPid;
  u32 ownerStart;  // low bits of the owner's start time: tells pid reuse apart
};
static_assert(sizeof(BlkSHDataTag) == 32);

constexpr u32 kBlockTag = 0x53484400;
constexpr u32 kStateInUse = 1;
constexpr u32 kStateRemoved = 2;
constexpr int kOpenAttempts = 50;
constexpr int kEmptyWaits = 10;     // a block still empty after these 10-ms waits lost its creator
constexpr int kSpinTries = 100;

// State of this copy of the runtime.
u32 gSpin = 0;
Registry *gRegistry = nullptr;
BlkSHDataTag *gBlock = nullptr;
pthread_mutex_t gBlockMutex = PTHREAD_MUTEX_INITIALIZER;
char gClosedMarker;
Registry *const kClosed = reinterpret_cast<Registry *>(&gClosedMarker);

bool IsReal(Registry *r) { return r != nullptr && r != kClosed; }

u32 ReadProcessStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Field 22 (start time); the text after ')' begins with field 3.
  const char *p = text.c_str() + close + 1;
  unsigned long long value = 0;
  for (int field = 3; field <= 22 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    if (field == 22) value = std::strtoull(p, nullptr, 10);
    while (*p != '\0' && *p != ' ') ++p;
  }
  return static_cast<u32>(value);
}

// Cached per process (a forked child reads its own).
u32 ProcessStartTime() {
  static std::atomic<pid_t> cachedPid{0};
  static std::atomic<u32> cachedStart{0};
  if (cachedPid.load() != getpid()) {
    cachedStart.store(ReadProcessStartTime());
    cachedPid.store(getpid());
  }
  return cachedStart.load();
}

// Reads the registry header at `address` without trusting it: a bad address fails instead of faulting.
bool IsOurRegistry(u64 address) {
  if (address == 0) return false;
  RegistryHeader header;
  struct iovec local = {&header, sizeof header};
  struct iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(address)), sizeof header};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof header)) return false;
  return header.magic == RegistryHeader::kMagic && reinterpret_cast<u64>(header.self) == address &&
         header.pid == getpid();
}

std::string BlockName() { return ProcessBlockName(getpid()); }

// Opens or creates the block; -1 on failure.
int OpenBlock(const std::string &name) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (fchmod(fd, 0600) == 0 && ftruncate(fd, sizeof(BlkSHDataTag)) == 0) return fd;
      close(fd);
      shm_unlink(name.c_str());
      return -1;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return -1;  // e.g. an object of another user
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
      close(fd);
      return -1;
    }
    if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
    if (st.st_size == static_cast<off_t>(sizeof(BlkSHDataTag))) return fd;
    if (st.st_size == 0 && attempt < kEmptyWaits) {  // its creator is between its steps
      close(fd);
      PauseMs(10);
      continue;
    }
    if (st.st_size == 0 && ftruncate(fd, sizeof(BlkSHDataTag)) == 0) return fd;  // creator died mid-way
    close(fd);
    shm_unlink(name.c_str());  // ours but malformed: make it anew
  }
  return -1;
}

std::atomic_ref<u32> Spin(BlkSHDataTag *b) { return std::atomic_ref<u32>(b->spin); }

// Takes the block's spin word. A word left taken by a process that died is broken after kSpinTries.
enum class SpinResult { kTaken, kRemoved, kFailed };
SpinResult TakeSpin(BlkSHDataTag *b, u32 start) {
  for (int tries = 0;; ++tries) {
    u32 expected = 0;
    if (Spin(b).compare_exchange_strong(expected, 1)) return SpinResult::kTaken;
    if (std::atomic_ref<u32>(b->state).load() == kStateRemoved) return SpinResult::kRemoved;
    if (tries >= kSpinTries) {
      bool stale = b->ownerPid != static_cast<u32>(getpid()) || b->ownerStart != start;
      if (!stale) return SpinResult::kFailed;
      Spin(b).store(1);
      return SpinResult::kTaken;
    }
    PauseMs(10);
  }
}

// Publishes `mine` or finds the registry another copy of the runtime in this process published.
Registry *SHDataInit(Registry *mine, BlkSHDataTag **blk) {
  const std::string name = BlockName();
  const u32 start = ProcessStartTime();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = OpenBlock(name);
    if (fd < 0) return nullptr;
    void *map = mmap(nullptr, sizeof(BlkSHDataTag), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return nullptr;
    auto *b = static_cast<BlkSHDataTag *>(map);
    SpinResult spin = TakeSpin(b, start);
    if (spin != SpinResult::kTaken) {
      munmap(map, sizeof(BlkSHDataTag));
      if (spin == SpinResult::kRemoved) continue;
      return nullptr;
    }
    bool stale = b->tag != kBlockTag || b->state != kStateInUse || b->ownerPid != static_cast<u32>(getpid()) ||
                 b->ownerStart != start || !IsOurRegistry(b->address);
    if (stale) {
      b->tag = kBlockTag;
      b->state = kStateInUse;
      b->count = 1;
      b->address = reinterpret_cast<u64>(mine);
      b->ownerPid = static_cast<u32>(getpid());
      b->ownerStart = start;
    } else {
      b->count += 1;
    }
    u64 address = b->address;
    Spin(b).store(0);
    if (address == 0) {
      munmap(map, sizeof(BlkSHDataTag));
      return nullptr;
    }
    *blk = b;
    return reinterpret_cast<Registry *>(address);
  }
  return nullptr;
}

u32 SHDataDeinit(BlkSHDataTag *b, bool *wasLast) {
  *wasLast = false;
  if (b->tag != kBlockTag) return QE_ERR_BAD_HANDLE;
  if (TakeSpin(b, ProcessStartTime()) == SpinResult::kTaken) {
    if (b->ownerPid == static_cast<u32>(getpid()) && b->count > 0 && --b->count == 0) {
      shm_unlink(BlockName().c_str());
      b->state = kStateRemoved;
      b->address = 0;
      *wasLast = true;
    }
    Spin(b).store(0);
  }
  munmap(b, sizeof(BlkSHDataTag));
  return QE_OK;
}

// At exit (or when this copy is unloaded) the copy leaves the per-process block, so a process that never
// stopped the runtime leaves no block behind. The registry itself is left alone: other threads may still
// be using it while the process ends.
struct LeaveBlockAtExit {
  ~LeaveBlockAtExit() {
    if (gBlock == nullptr || !IsReal(gRegistry) || gRegistry->head.pid != getpid()) return;
    bool wasLast = false;
    SHDataDeinit(gBlock, &wasLast);
    gBlock = nullptr;
  }
} gLeaveBlockAtExit;

void DestroyRegistry(Registry *r) {
  pthread_mutex_lock(&r->mutex);
  // Files still open stay with their handles, which close them later without a registry.
  for (auto &[path, file] : r->files) file->registry = nullptr;
  r->files.clear();
  for (auto &[path, tx] : r->transactions) {
    pthread_mutex_destroy(&tx->mutex);
    delete tx;
  }
  r->transactions.clear();
  pthread_mutex_unlock(&r->mutex);
  pthread_mutex_destroy(&r->mutex);
  delete r;
}

Registry *NewRegistry() {
  auto *r = new (std::nothrow) Registry;
  if (r == nullptr) return nullptr;
  r->head.self = r;
  r->head.pid = getpid();
  InitRecursiveMutex(&r->mutex);
  return r;
}

}  // namespace

std::string ProcessBlockName(pid_t pid) {
  char exe[kPathBufferSize];
  GetExecutableFilePath(exe, sizeof exe);
  char name[64];
  std::snprintf(name, sizeof name, "/qe.%08x.%d", UnixName2Key(0, exe), static_cast<int>(pid));
  return name;
}

void InitRecursiveMutex(pthread_mutex_t *m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

Registry *SHFileDataInit(bool force) {
  QeAtomicGetLock(&gSpin);
  if (IsReal(gRegistry) && gRegistry->head.pid != getpid()) {
    // A forked child: the parent's registry, descriptors and block mapping are not this process's.
    gRegistry = nullptr;
    gBlock = nullptr;
  }
  if (gRegistry == nullptr || (gRegistry == kClosed && force)) {
    Registry *mine = NewRegistry();
    if (mine != nullptr) {
      pthread_mutex_lock(&gBlockMutex);
      BlkSHDataTag *block = nullptr;
      Registry *found = SHDataInit(mine, &block);
      pthread_mutex_unlock(&gBlockMutex);
      if (found != mine) DestroyRegistry(mine);
      if (found != nullptr) {
        gRegistry = found;
        gBlock = block;
      }
    }
  }
  Registry *answer = IsReal(gRegistry) ? gRegistry : nullptr;
  QeAtomicReleaseLock(&gSpin);
  return answer;
}

}  // namespace qe::ipc

using namespace qe::ipc;

QE_API u32 UnixIpcInit() { return SHFileDataInit(true) != nullptr ? QE_OK : QE_ERR_NOT_INITIALISED; }

QE_API u32 UnixIpcDeinit() {
  if (QeAtomicGetLock(&gSpin) == 0) return QE_ERR_LOCK;
  if (IsReal(gRegistry) && gRegistry->head.pid == getpid() && gBlock != nullptr) {
    pthread_mutex_lock(&gBlockMutex);
    bool wasLast = false;
    SHDataDeinit(gBlock, &wasLast);
    pthread_mutex_unlock(&gBlockMutex);
    if (wasLast) DestroyRegistry(gRegistry);
  }
  gBlock = nullptr;
  gRegistry = kClosed;
  QeAtomicReleaseLock(&gSpin);
  return QE_OK;
}
