// Path queries, path creation and directory search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/qe_file.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/qe_text.h"

namespace {

constexpr size_t kMaxPath = 1024;
constexpr u8 kSearchTag[4] = {'F', 'S', 'R', 'H'};

// Every backslash becomes a slash, so "a\b" names b inside folder a, never a file with a backslash
// in its name.
std::string WithSlashes(const char *path) {
  std::string text(path);
  for (char &c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Follows symbolic links, and any failure of stat counts as absent, so a dangling link or an
// unreachable folder answers false.
bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Comes from calloc and goes back through free, so the members must stay plain data without
// constructors or destructors.
struct BlkFileSearchTag {
  u8 tag[4];
  DIR *dir;
  char dirPath[kMaxPath + 1];
  char pattern[kMaxPath + 1];
  char current[kMaxPath + NAME_MAX + 1];  // room for any name behind the folder
};

QE_API u32 QeFileIsExistA(const char *path) { return path != nullptr && Exists(path) ? 1 : 0; }

// Uses lstat, so a symbolic link to a directory answers 0; *isDir is written only on success.
QE_API u32 QeFileIsDirectoryA(const char *path, u32 *isDir) {
  if (path == nullptr || path[0] == 0 || isDir == nullptr) return QE_ERR_INVALID_PARAM;
  struct stat st {};
  if (lstat(path, &st) != 0) return QE_ERR_INVALID_PARAM;
  *isDir = S_ISDIR(st.st_mode) ? 1 : 0;
  return QE_OK;
}

// A path longer than the limit is refused rather than cut, which would create another path.
QE_API u32 QeFileCreateA(const char *path, u32 isDirectory) {
  if (path == nullptr) return QE_ERR_INVALID_PARAM;
  if (strnlen(path, kMaxPath + 1) > kMaxPath) return ENAMETOOLONG;
  std::string target = WithSlashes(path);
  // The search starts at index 1 so that the root slash yields no empty prefix: "/a/b/c" creates
  // "/a", then "/a/b", and leaves "/a/b/c" to the code below. Folders already made stay when a
  // later step fails.
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    std::string prefix = target.substr(0, slash);
    // EEXIST is accepted because another process may create the folder between the check and
    // mkdir.
    if (!Exists(prefix) && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return static_cast<u32>(errno);
  }
  // An existing target is a success whatever its kind. A path ending in a slash, such as "a/b/",
  // also ends here, since the loop has already made "a/b" a folder.
  if (Exists(target)) return QE_OK;
  if (isDirectory != 0) return mkdir(target.c_str(), 0777) == 0 ? QE_OK : static_cast<u32>(errno);
  int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return static_cast<u32>(errno);
  close(fd);
  return QE_OK;
}

// A null or empty pattern selects every entry. On failure *search is left as it was, and the
// folder stream is not left open.
QE_API u32 QeFileSearchInitA(const char *dir, const char *pattern, BlkFileSearchTag **search) {
  if (dir == nullptr || dir[0] == 0 || search == nullptr) return QE_ERR_INVALID_PARAM;
  std::string folder = WithSlashes(dir);
  // The closing slash lets the search append entry names directly; it counts towards the length
  // limit checked below.
  if (folder.back() != '/') folder += '/';
  if (pattern == nullptr) pattern = "";
  if (folder.size() > kMaxPath || std::strlen(pattern) > kMaxPath) return QE_ERR_BUFFER_TOO_SMALL;
  DIR *stream = opendir(folder.c_str());
  if (stream == nullptr) return QE_ERR_INVALID_PARAM;
  auto *record = static_cast<BlkFileSearchTag *>(std::calloc(1, sizeof(BlkFileSearchTag)));
  if (record == nullptr) {
    closedir(stream);
    return QE_ERR_NO_MEMORY;
  }
  std::memcpy(record->tag, kSearchTag, sizeof kSearchTag);
  record->dir = stream;
  std::memcpy(record->dirPath, folder.c_str(), folder.size() + 1);
  std::memcpy(record->pattern, pattern, std::strlen(pattern) + 1);
  *search = record;
  return QE_OK;
}

// The result points into the search record: the next match overwrites it and the release frees it,
// so a caller that keeps a path must copy it.
QE_API const char *QeFileSearchNextA(BlkFileSearchTag *search) {
  if (search == nullptr || std::memcmp(search->tag, kSearchTag, sizeof kSearchTag) != 0 || search->dir == nullptr) {
    return nullptr;
  }
  while (const dirent *entry = readdir(search->dir)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (search->pattern[0] != 0 && QeStrMatch(search->pattern, name, 0) == 0) continue;
    std::snprintf(search->current, sizeof search->current, "%s%s", search->dirPath, name);
    return search->current;
  }
  return nullptr;
}

// Does not rewind: it takes the next entry from the current position, so calling it in mid-search
// continues that search.
QE_API const char *QeFileSearchFirstA(BlkFileSearchTag *search) { return QeFileSearchNextA(search); }

QE_API u32 QeFileSearchReleaseA(BlkFileSearchTag **search) {
  if (search == nullptr || *search == nullptr) return QE_OK;
  // A record without the tag is neither closed nor freed; only the caller's pointer is reset.
  if (std::memcmp((*search)->tag, kSearchTag, sizeof kSearchTag) == 0) {
    if ((*search)->dir != nullptr) closedir((*search)->dir);
    QeMemSafeClear(*search, sizeof(BlkFileSearchTag));
    std::free(*search);
  }
  *search = nullptr;
  return QE_OK;
}
