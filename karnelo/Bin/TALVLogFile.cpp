/*
 * Appends Base64 event records to one of two log files and decides when to change over. WriteLog
 * and Init take the same path: OpenFolder creates and checks the folder, ChooseFile picks a file
 * relative to that descriptor, and Fd closes both on return. WriteLog then builds the text with
 * RecordText, encodes it and writes it in one call. No state is kept between calls, so the sizes
 * and times on disk decide the file each time.
 */
#include "karnelo/Bin/TALVLogFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "karnelo/KrnSettings.h"

namespace OS {

namespace {

const char* const kFiles[] = {"talv_krnkey_1.uklog", "talv_krnkey_2.uklog"};
// Indexed by CTokraLog::Event, so the order here must follow the enum.
const char* const kEvents[] = {"Insert", "Remove", "Sign"};

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Creates each missing folder of the path with mode 0700.
bool MakeFolders(const std::string& path) {
  // Starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b" when `at` reaches the
  // end.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The log folder, opened without following a link, owned by the user and closed to everyone else.
int OpenFolder() {
  const std::string folder = CTokraLog::Folder();
  if (folder.empty() || folder[0] != '/' || !MakeFolders(folder)) return -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // A foreign owner is refused, but loose mode bits are repaired: 0755 & 077 is 055, so the folder
  // is set to 0700. Working on the descriptor keeps the check and the change on the same folder.
  if (fstat(fd, &st) != 0 || st.st_uid != getuid() || ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A log file of ours inside the folder: a regular file owned by the user, never reached through a link.
int OpenLogFile(int folder, const char* name, int flags) {
  const int fd = openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

// Chooses the file for the next record and opens it for appending; -1 when that fails.
int ChooseFile(int folder, std::string* chosenName) {
  struct stat st[2] = {};
  bool missing[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (fstatat(folder, kFiles[i], &st[i], AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return -1;
    missing[i] = true;
    Fd created(OpenLogFile(folder, kFiles[i], O_WRONLY | O_CREAT));
    if (created.fd < 0) return -1;
    st[i] = {};
  }
  int chosen = 0;
  bool truncate = false;
  if (!(missing[0] && missing[1])) {
    // The first file with room wins: sizes 700000 and 614399 choose the second. When both are over
    // the limit, the older is emptied and then takes records until it is full again, which makes
    // the files alternate. The size is checked before the append, so a file can end above the
    // limit by its last line.
    if (st[0].st_size <= CTokraLog::SWITCH_SIZE) {
      chosen = 0;
    } else if (st[1].st_size <= CTokraLog::SWITCH_SIZE) {
      chosen = 1;
    } else {
      const bool firstNewer = st[0].st_mtim.tv_sec > st[1].st_mtim.tv_sec ||
                              (st[0].st_mtim.tv_sec == st[1].st_mtim.tv_sec && st[0].st_mtim.tv_nsec > st[1].st_mtim.tv_nsec);
      chosen = firstNewer ? 1 : 0;
      truncate = true;
    }
  }
  if (chosenName != nullptr) *chosenName = kFiles[chosen];
  return OpenLogFile(folder, kFiles[chosen], O_WRONLY | O_APPEND | (truncate ? O_TRUNC : 0));
}

}  // namespace

std::string CTokraLog::Folder() {
  const std::string configured = Tokra::CurrentSettings()->signLogDir;
  if (!configured.empty()) return configured;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
    return std::string(state) + "/talv/.TALVUkeyLog";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::string(home) + "/.local/state/talv/.TALVUkeyLog";
  // OpenFolder fails on the empty string, so no log is written.
  return "";
}

bool CTokraLog::IsFileEXist(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 || errno != ENOENT;
}

bool CTokraLog::Init(char* path, size_t room) {
  Fd folder(OpenFolder());
  if (folder.fd < 0) return false;
  std::string name;
  Fd file(ChooseFile(folder.fd, &name));
  if (file.fd < 0) return false;
  const std::string full = Folder() + "/" + name;
  // Checked last: a buffer that is too small still leaves the folder and files prepared.
  if (path == nullptr || full.size() + 1 > room) return false;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return true;
}

std::string CTokraLog::RecordText(const struct tm& t, int milliseconds, const char* user, const char* serial,
                                  int event) {
  char text[RECORD_MAX + 1];
  const int n = std::snprintf(text, sizeof text, "[%02d.%02d.%02d-%02d:%02d:%02d.%03d][%s][%s][%s]\r\n",
                              t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                              milliseconds, user, serial, kEvents[event]);
  // A count above RECORD_MAX means snprintf had more text than a record may hold; such a record is
  // dropped whole.
  if (n < 0 || static_cast<size_t>(n) > RECORD_MAX) return "";
  return std::string(text, static_cast<size_t>(n));
}

void CTokraLog::WriteLog(int event, const char* serial) {
  // Keeps the kEvents index in RecordText within 0 to 2.
  if (serial == nullptr || event < EVENT_INSERT || event > EVENT_SIGN) return;
  // Looks at no more than 16 characters, so a serial of full length needs no terminator.
  const std::string cut(serial, strnlen(serial, 16));
  Fd folder(OpenFolder());
  if (folder.fd < 0) return;
  Fd file(ChooseFile(folder.fd, nullptr));
  if (file.fd < 0) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  const char* user = std::getenv("USER");
  const std::string text =
      RecordText(local, static_cast<int>(now.tv_usec / 1000), user != nullptr ? user : "", cut.c_str(), event);
  if (text.empty()) return;
  // Base64 takes 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
  // writes: 50 bytes give 68 + 1. The resize below drops the NUL again.
  std::string line(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int encoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (encoded < 0) return;
  line.resize(static_cast<size_t>(encoded));
  line += "\r\n";
  // One write per line, so records of two processes never interleave inside a line.
  if (write(file.fd, line.data(), line.size()) < 0) return;
}

}  // namespace OS
