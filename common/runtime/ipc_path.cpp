#include "common/runtime/ipc_path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char *TypePrefix(int type, bool forKey) {
  if (forKey) return type == 1 ? "s." : type == 2 ? "e." : type == 3 ? "m." : "";
  return type == QE_IPC_TYPE_MUTEX ? "mtx." : type == QE_IPC_TYPE_SHM ? "shm." : type == QE_IPC_TYPE_EVENT ? "e." : "";
}

bool UsablePrivateFolder(const std::string &dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

bool UsableRuntimeDir(const char *dir) {
  struct stat st;
  return dir != nullptr && dir[0] == '/' && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid();
}

// A folder of this user that no one else may write to, so nobody else can rename or replace what we put in
// it (a home folder may itself be a link).
bool OwnedUnsharedFolder(const std::string &dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

std::string HomeFolder() {
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// Without a runtime folder the user's cache folder ($XDG_CACHE_HOME, else ~/.cache, made 0700 when
// missing) holds the IPC folder. A shared folder such as /tmp would let another user take the folder's
// name first and block every named object. Empty when there is no such folder of this user.
std::string CacheFolder() {
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
    return OwnedUnsharedFolder(cache) ? cache : std::string();
  std::string home = HomeFolder();
  if (home.empty() || !OwnedUnsharedFolder(home)) return {};
  std::string cache = home + "/.cache";
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return OwnedUnsharedFolder(cache) ? cache : std::string();
}

}  // namespace

QE_API u32 UnixName2Key(int type, const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  u64 h = 0;
  for (const char *p = TypePrefix(type, true); *p != '\0'; ++p) h = h * 131 + static_cast<u8>(*p);
  for (const char *p = name; *p != '\0'; ++p) h = h * 131 + static_cast<u8>(*p);
  return static_cast<u32>(h & 0x7FFFFFFF);
}

namespace qe::ipc {

std::string IpcFolder() {
  const char *runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  std::string parent = UsableRuntimeDir(runtimeDir) ? std::string(runtimeDir) : CacheFolder();
  if (parent.empty()) return {};
  std::string dir = parent + "/com.qelvu.ipc";
  return UsablePrivateFolder(dir) ? dir + "/" : std::string();
}

bool FileName2Path(const char *name, u32 type, char *out, u32 size) {
  if (name == nullptr || name[0] == '\0' || out == nullptr) return false;
  std::string path = IpcFolder();
  if (path.empty()) return false;
  path += TypePrefix(static_cast<int>(type), false);
  for (const char *p = name; *p != '\0'; ++p) path += (*p == ' ' || *p == '/' || *p == '\\') ? '_' : *p;
  if (path.size() + 1 > size) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

void GetExecutableFilePath(char *out, u32 size) {
  if (out == nullptr || size == 0) return;
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

}  // namespace qe::ipc
