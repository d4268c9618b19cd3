// Names of the cross-process objects: the per-user IPC folder, file paths of named mutexes, shared memory
// and events, and the name hash that names the set-up lock file of a process.
#pragma once

#include <string>

#include "common/runtime/qe_types.h"

enum : u32 {
  QE_IPC_TYPE_OTHER = 0,
  QE_IPC_TYPE_MUTEX = 1,  // "mtx." + name
  QE_IPC_TYPE_SHM = 2,    // "shm." + name
  QE_IPC_TYPE_EVENT = 3,  // "e." + name
};

QE_API u32 UnixName2Key(int type, const char *name);

namespace qe::ipc {

constexpr u32 kPathBufferSize = 1024;

// The per-user folder for named objects, ending in '/': $XDG_RUNTIME_DIR/com.qelvu.ipc/ or, without a
// runtime folder, com.qelvu.ipc/ in the user's cache folder ($XDG_CACHE_HOME or ~/.cache, which must be the
// user's and writable by nobody else). It is created 0700 and must be a real folder owned by this user (a
// wider mode is narrowed). Empty when no such folder can be had: every named object then fails to open.
// Another user can neither read our objects nor plant files or links among them, nor take the folder first.
std::string IpcFolder();

// The path of a named object in the IPC folder, with ' ', '/' and '\\' in the name turned into '_'.
// False (and no path) for a NULL or empty name, an unusable folder, or a path that does not fit `size`.
bool FileName2Path(const char *name, u32 type, char *out, u32 size);

// Full path of the running executable; empty text when it cannot be read.
void GetExecutableFilePath(char *out, u32 size);

}  // namespace qe::ipc
