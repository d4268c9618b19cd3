// Whole-file and partial-file access through buffered streams; every stream is closed before returning.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "common/runtime/qe_file.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"

namespace {

struct StreamCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

Stream OpenStream(const char *path, const char *mode) { return Stream(std::fopen(path, mode)); }

// Closes a stream that was written to; a failed flush is a failed write.
u32 CloseWritten(Stream stream) { return std::fclose(stream.release()) == 0 ? QE_OK : QE_ERR_WRITE; }

}  // namespace

QE_API u32 QeFileOpenA(FILE **fp, const char *path, const char *mode) {
  if (fp == nullptr) return QE_ERR_INVALID_PARAM;
  *fp = path != nullptr && mode != nullptr ? std::fopen(path, mode) : nullptr;
  return *fp != nullptr ? QE_OK : QE_ERR_CREATE_IPC;
}

QE_API u32 QeFileClose(FILE **fp) {
  if (fp != nullptr && *fp != nullptr) {
    std::fclose(*fp);
    *fp = nullptr;
  }
  return QE_OK;
}

QE_API u32 QeFileReadA(const char *path, u8 **data, u32 *len) {
  if (path == nullptr || data == nullptr || len == nullptr) return QE_ERR_INVALID_PARAM;
  Stream stream = OpenStream(path, "rb");
  if (!stream) return QE_ERR_CREATE_IPC;
  struct stat st {};
  if (fstat(fileno(stream.get()), &st) != 0) return QE_ERR_READ;
  if (static_cast<u64>(st.st_size) >= 0xFFFFFFFFull) return QE_ERR_DATA_LENGTH;
  u32 size = static_cast<u32>(st.st_size);
  void *buffer = nullptr;
  if (QeMemAlloc(&buffer, nullptr, size + 1) != QE_OK) return QE_ERR_NO_MEMORY;
  if (std::fread(buffer, 1, size, stream.get()) != size) {
    QeMemFree(&buffer);
    return QE_ERR_READ;
  }
  *data = static_cast<u8 *>(buffer);
  *len = size;
  return QE_OK;
}

QE_API u32 QeFileWriteA(const char *path, const void *data, u32 len, u32 append) {
  if (path == nullptr || data == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  Stream stream = OpenStream(path, append == 1 ? "a+b" : "wb");
  if (!stream) return QE_ERR_CREATE_IPC;
  if (std::fwrite(data, 1, len, stream.get()) != len) return QE_ERR_WRITE;
  return CloseWritten(std::move(stream));
}

QE_API u32 QeFileReadPartA(const char *path, u32 offset, void *buf, u32 len) {
  if (path == nullptr || buf == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  Stream stream = OpenStream(path, "rb");
  if (!stream) return QE_ERR_CREATE_IPC;
  if (fseeko(stream.get(), offset, SEEK_SET) != 0) return QE_ERR_INVALID_DATA;
  return std::fread(buf, 1, len, stream.get()) == len ? QE_OK : QE_ERR_INVALID_DATA;
}

// Writes in place instead of rewriting the whole file, so that a failure part-way cannot lose the rest of
// it; the file ends up the same: max(old length, offset + len) bytes, zeros in a gap.
QE_API u32 QeFileWritePartA(const char *path, u32 offset, const void *data, u32 len) {
  if (path == nullptr || data == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  if (static_cast<u64>(offset) + len >= 0xFFFFFFFFull) return QE_ERR_DATA_LENGTH;
  Stream stream = OpenStream(path, "r+b");
  if (!stream) return QE_ERR_CREATE_IPC;
  if (fseeko(stream.get(), offset, SEEK_SET) != 0) return QE_ERR_INVALID_DATA;
  if (std::fwrite(data, 1, len, stream.get()) != len) return QE_ERR_WRITE;
  return CloseWritten(std::move(stream));
}
