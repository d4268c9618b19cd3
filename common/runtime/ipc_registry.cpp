#include "common/runtime/ipc_registry.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/runtime/atomic.h"
#include "common/runtime/ipc_path.h"
#include "common/runtime/qe_result.h"

// Each copy of the runtime has one anchor, holding the registry the copy uses (null when none). The note
// below gives the anchor's place as an offset from the note itself, which the linker fixes, so a copy can
// read any other copy's anchor from the notes of the loaded objects: no address ever leaves the process.
struct RegistryAnchor {
  static constexpr u64 kMagic = 0x5145414E43484F31ull;  // layout version of the anchor
  u64 magic = kMagic;
  qe::ipc::Registry *registry = nullptr;
};

extern "C" {
[[gnu::visibility("hidden"), gnu::used]] RegistryAnchor qe_ipc_registry_anchor;
}

asm(R"(
  .pushsection .note.qelvu.ipc, "a", @note
  .balign 4
  .long 6
  .long 8
  .long 0x51455247
  .asciz "Qelvu"
  .balign 4
1:
  .quad qe_ipc_registry_anchor - 1b
  .balign 4
  .popsection
)");

namespace qe::ipc {
namespace {

constexpr char kNoteName[] = "Qelvu";
constexpr u32 kNoteType = 0x51455247;
constexpr int kLockAttempts = 50;

// State of this copy of the runtime.
u32 gSpin = 0;
Registry *gRegistry = nullptr;
bool gShared = false;  // gRegistry is announced in the anchor and counted (else it is this copy's alone)
char gClosedMarker;
Registry *const kClosed = reinterpret_cast<Registry *>(&gClosedMarker);

bool IsReal(Registry *r) { return r != nullptr && r != kClosed; }

size_t Pad(size_t n, size_t align) { return (n + align - 1) / align * align; }

// Collects the anchors of the copies of the runtime in the loaded objects (this one's included).
int CollectAnchors(struct dl_phdr_info *info, size_t, void *data) {
  auto *anchors = static_cast<std::vector<RegistryAnchor *> *>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const size_t align = segment.p_align == 8 ? 8 : 4;
    const u8 *p = reinterpret_cast<const u8 *>(info->dlpi_addr + segment.p_vaddr);
    const u8 *end = p + segment.p_memsz;
    while (static_cast<size_t>(end - p) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const u8 *name = p + sizeof note;
      const size_t nameRoom = Pad(note.n_namesz, align), descRoom = Pad(note.n_descsz, align);
      if (nameRoom + descRoom > static_cast<size_t>(end - name)) break;
      const u8 *desc = name + nameRoom;
      if (note.n_type == kNoteType && note.n_namesz == sizeof kNoteName && note.n_descsz == 8 &&
          std::memcmp(name, kNoteName, sizeof kNoteName) == 0) {
        i64 offset;
        std::memcpy(&offset, desc, sizeof offset);
        auto *anchor = reinterpret_cast<RegistryAnchor *>(reinterpret_cast<uintptr_t>(desc) + offset);
        if (anchor->magic == RegistryAnchor::kMagic) anchors->push_back(anchor);
      }
      p = desc + descRoom;
    }
  }
  return 0;
}

bool BelongsToThisProcess(const Registry *r) {
  return r != nullptr && r->head.magic == RegistryHeader::kMagic && r->head.self == r && r->head.pid == getpid();
}

// The registry another copy of the runtime in this process uses, or null. Called under the set-up lock,
// under which registries are also destroyed, so what an anchor holds is alive.
Registry *FindRegistry() {
  std::vector<RegistryAnchor *> anchors;
  dl_iterate_phdr(CollectAnchors, &anchors);
  for (RegistryAnchor *anchor : anchors)
    if (BelongsToThisProcess(anchor->registry)) return anchor->registry;
  return nullptr;
}

// Excludes the copies of the runtime in this process from each other while they find, join or leave the
// registry: flock on the process's set-up file in the IPC folder (flock locks belong to open files, so
// two copies exclude each other; the system drops them when the process ends). The file holds nothing
// and is removed by each holder before it lets go; a waiter that finds it replaced tries again.
class SetupLock {
 public:
  SetupLock() {
    const std::string folder = IpcFolder();
    if (folder.empty()) return;
    path_ = folder + ProcessBlockName(getpid());
    for (int attempt = 0; attempt < kLockAttempts && fd_ < 0; ++attempt) {
      int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return;
      struct stat byFd, byPath;
      int rc;
      while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      bool current = rc == 0 && fstat(fd, &byFd) == 0 && S_ISREG(byFd.st_mode) && byFd.st_uid == geteuid() &&
                     lstat(path_.c_str(), &byPath) == 0 && byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
      if (current)
        fd_ = fd;
      else
        close(fd);
    }
  }
  ~SetupLock() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
  }
  SetupLock(const SetupLock &) = delete;
  SetupLock &operator=(const SetupLock &) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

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
  std::snprintf(name, sizeof name, "qe.%08x.%d", UnixName2Key(0, exe), static_cast<int>(pid));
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
    // A forked child: the parent's registry and descriptors are not this process's.
    gRegistry = nullptr;
    qe_ipc_registry_anchor.registry = nullptr;
  }
  if (gRegistry == nullptr || (gRegistry == kClosed && force)) {
    SetupLock lock;
    Registry *r = lock.Held() ? FindRegistry() : nullptr;
    // Without an IPC folder no named object can be opened at all: the copy keeps a registry of its own.
    if (r == nullptr) r = NewRegistry();
    if (r != nullptr) {
      gShared = lock.Held();
      if (gShared) {
        r->copies += 1;
        qe_ipc_registry_anchor.registry = r;
      }
      gRegistry = r;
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
  if (IsReal(gRegistry) && gRegistry->head.pid == getpid()) {
    if (!gShared) {
      DestroyRegistry(gRegistry);
    } else if (SetupLock lock; lock.Held()) {
      // Without the set-up lock this copy only stops using the registry; the others keep it.
      qe_ipc_registry_anchor.registry = nullptr;
      if (--gRegistry->copies == 0) DestroyRegistry(gRegistry);
    }
  }
  gRegistry = kClosed;
  QeAtomicReleaseLock(&gSpin);
  return QE_OK;
}
