// Process, thread and system answers.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/runtime/qe_os.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/random_source.h"

QE_API u32 QeOsGetCurrentPid() { return static_cast<u32>(getpid()); }
QE_API u32 GetCurrentProcessId() { return QeOsGetCurrentPid(); }
QE_API u64 QeOsGetCurrentTid() { return static_cast<u64>(gettid()); }
QE_API u64 GetCurrentThreadId() { return QeOsGetCurrentTid(); }
QE_API u32 QeOsGetLastError() { return static_cast<u32>(errno); }
QE_API u32 GetLastError() { return QeOsGetLastError(); }

QE_API u32 QeOsGetVersionNumber(u32 *major, u32 *minor, u32 *patch) {
  unsigned parts[3] = {0, 0, 0};
  struct utsname name {};
  if (uname(&name) == 0) std::sscanf(name.release, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  if (major != nullptr) *major = parts[0];
  if (minor != nullptr) *minor = parts[1];
  if (patch != nullptr) *patch = parts[2];
  return 0;
}

// The width of the running code answers the question without a child process: a 64-bit build only
// runs on a 64-bit system.
QE_API u32 LinuxIs64bit() { return sizeof(void *) == 8 ? 1 : 0; }
QE_API u32 QeOsIs64Bit() { return LinuxIs64bit() == 1 ? 1 : 0; }

// Random bytes as upper-case hex in groups 8-4-4-4-12; no version or variant bits are set.
QE_API void QeGenUuid(char *out, u32 size) {
  if (out == nullptr) return;
  std::memset(out, 0, size);
  u8 bytes[16];
  if (size < 37 || qe::DrawRandomBytes(bytes, sizeof bytes) != 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  char *p = out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[bytes[i] >> 4];
    *p++ = kHex[bytes[i] & 15];
  }
  QeMemSafeClear(bytes, sizeof bytes);
}

QE_API u32 QeOsProcRunInRemoteSession() { return 0; }
QE_API u32 QeOsProcRunInActiveSession() { return 1; }
