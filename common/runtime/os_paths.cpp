// Paths of the running program and the working directory.
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"

namespace {

constexpr size_t kPathBuffer = 1024;

// The canonical path of the running executable; empty when it cannot be read or needs more than the
// path buffer.
std::string ExecutablePath() {
  char path[kPathBuffer];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<size_t>(n));
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

u32 CopyOut(const std::string &text, char *out, u32 size) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  if (text.size() + 1 > size) return QE_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return QE_OK;
}

}  // namespace

// The program's own folder stands for the application bundle.
QE_API u32 QeOsGetCurrentPath(char *out, u32 size) {
  std::string dir = ExecutableDirectory();
  if (dir.empty()) return QE_ERR_INVALID_DATA;
  return CopyOut(dir, out, size);
}

QE_API u32 QeOsGetExecutePath(char *out, u32 size) {
  std::string path = ExecutablePath();
  if (path.empty()) return QE_ERR_INVALID_DATA;
  return CopyOut(path, out, size);
}

QE_API u32 QeOsGetWorkingDir(char *out, u32 size) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  char dir[kPathBuffer];
  if (getcwd(dir, sizeof dir) == nullptr) return QE_ERR_BUFFER_TOO_SMALL;
  std::string text(dir);
  if (text.empty()) return QE_ERR_INVALID_DATA;
  if (text[0] == '(') return QE_ERR_ACCESS;  // "(unreachable)": the directory lies outside our root
  if (text.back() != '/') text += '/';
  return CopyOut(text, out, size);
}

QE_API u32 QeOsSetWorkingDir(const char *path) {
  if (path == nullptr) return QE_ERR_INVALID_PARAM;
  return chdir(path) == 0 ? QE_OK : QE_ERR_INVALID_DATA;
}

QE_API u32 QeGetCurrentPath(char *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  std::string dir = ExecutableDirectory();
  if (dir.empty()) return QE_ERR_NO_MEMORY;
  return CopyOut(dir, out, kPathBuffer);
}
