// The per-process registry of open IPC files. Record locks belong to processes, and closing any descriptor
// of a file drops all of the process's locks on it, so each file must be opened once per process even when
// several copies of this runtime are loaded. The copies find one registry within the process: each copy
// has an anchor that holds the registry it uses, and announces the anchor in an ELF note that the others
// find through the loader's list of loaded objects. Nothing about the registry is kept outside the process.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "common/runtime/qe_types.h"

QE_API u32 UnixIpcInit();
QE_API u32 UnixIpcDeinit();

namespace qe::ipc {

struct Registry;

// One open IPC file of this process (shared by every handle on it).
struct IpcFile {
  pthread_mutex_t mutex;  // recursive: excludes this process's threads before byte 2 excludes processes
  std::string path;
  u32 size = 0;           // bytes created or mapped
  int fd = -1;
  u32 openCount = 0;      // handles of this process using it
  u32 lockHolders = 0;    // handles of this process that hold byte 2; it is released only at 0
  Registry *registry = nullptr;  // null once the registry has gone (the record lives on with its handles)
};

// Serialises open and close of one path among the threads of this process.
struct PathTransaction {
  pthread_mutex_t mutex;
  u32 refs = 0;
};

// Checked before a copy of the runtime uses a registry that another copy's anchor holds: the layout
// version of the build that made it, its own address, and the process it belongs to (a forked child sees
// its parent's registry in its copy of memory, and must not use it).
struct RegistryHeader {
  static constexpr u64 kMagic = 0x5145495043524732ull;  // layout version of this build
  u64 magic = kMagic;
  const void *self = nullptr;
  pid_t pid = 0;
};

struct Registry {
  RegistryHeader head;  // first member: the registry's address is the header's
  pthread_mutex_t mutex;  // recursive, guards both maps
  std::map<std::string, IpcFile *> files;
  std::map<std::string, PathTransaction *> transactions;
  u32 copies = 0;  // copies of the runtime using it (changed only under the set-up lock)
};

// Name of the set-up lock file of a process in the IPC folder: "qe.<key of the executable's path>.<pid>".
// Copies of the runtime in the process take it (flock) while they find, join or leave the registry.
std::string ProcessBlockName(pid_t pid);

// The registry of this process, made on first use; NULL after UnixIpcDeinit unless `force`.
Registry *SHFileDataInit(bool force);

void InitRecursiveMutex(pthread_mutex_t *m);

}  // namespace qe::ipc
