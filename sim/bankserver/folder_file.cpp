#include "sim/bankserver/folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace talv::sim {
namespace {

bool isPlainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The names of a plain path, in order; empty when the path is not plain.
std::vector<std::string_view> namesOf(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return {};
  std::vector<std::string_view> names;
  for (size_t start = 1;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return {};
    for (char c : name) {
      if (!isPlainCharacter(c)) return {};
    }
    names.push_back(name);
    if (end == path.size()) break;
    start = end + 1;
  }
  // Plain names cannot climb, but the rule that matters is written down once more: the path, made relative and
  // normalised, stays below the folder.
  const std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return {};
  return names;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

std::optional<FolderFile> openFileBelow(const std::filesystem::path& root, std::string_view path, uint64_t largest) {
  const std::vector<std::string_view> names = namesOf(path);
  if (names.empty() || root.empty()) return std::nullopt;
  // The folder itself may be reached through a link (the demo's or a test's own choice); nothing below it is.
  FileDescriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; folder && i + 1 < names.size(); ++i) {
    folder = FileDescriptor(
        openat(folder.get(), std::string(names[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!folder) return std::nullopt;
  const std::string last(names.back());
  // Looked at before it is opened, so that no FIFO or device is opened at all; the open file is checked again,
  // as the name may have been replaced in between.
  struct stat before{};
  if (fstatat(folder.get(), last.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) {
    return std::nullopt;
  }
  FolderFile file;
  file.fd =
      FileDescriptor(openat(folder.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened{};
  if (!file.fd || fstat(file.fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0 ||
      static_cast<uint64_t>(opened.st_size) > largest) {
    return std::nullopt;
  }
  file.size = static_cast<uint64_t>(opened.st_size);
  return file;
}

}  // namespace talv::sim
