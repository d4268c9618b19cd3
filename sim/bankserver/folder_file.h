#pragma once
// The file a client asks for below the served folder. The request's path is outside input, so only a regular
// file that lies below the folder is ever opened: the path is made of plain names (no empty name, no "." or
// ".."), every folder on the way is opened without following a link, and the file itself is opened without
// following a link or waiting (a FIFO or a device is refused before it is read) and checked on the open file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace talv::sim {

// An open descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct FolderFile {
  FileDescriptor fd;
  uint64_t size = 0;  // as the open file told it; the answer announces and sends this many bytes
};

// The regular file that a request's path ("/download/a.deb") names below `root`, open for reading, when it
// holds at most `largest` bytes. The path must be '/' and then plain names of letters, digits, '.', '_' and '-'
// apart by single '/'s, none of them "." or "..". Nothing otherwise, nor for a link anywhere below the folder,
// no such file, a folder, a FIFO, a device or socket, or a file too large.
std::optional<FolderFile> openFileBelow(const std::filesystem::path& root, std::string_view path, uint64_t largest);

}  // namespace talv::sim
