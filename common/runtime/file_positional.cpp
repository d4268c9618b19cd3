// The positional file handle: reads and writes at an offset without a shared file position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/runtime/qe_file.h"
#include "common/runtime/qe_result.h"

namespace {

constexpr u8 kFileTag[4] = {'F', 'I', 'L', 'E'};

// The order matters: null and the closed marker are ruled out before the tag is read through the
// pointer.
bool Valid(const BlkFile2Tag *handle) {
  return handle != nullptr && handle != QE_FILE2_CLOSED && std::memcmp(handle->tag, kFileTag, 4) == 0;
}

// Repeats a positional read or write until n bytes moved, the end of the file, or an error; step(done)
// moves bytes from position done on and answers what the system call answered.
template <typename Step>
u32 Transfer(u32 n, Step step) {
  u32 done = 0;
  while (done < n) {
    ssize_t moved = step(done);
    // An interrupted call moved nothing, so the same step is repeated with done unchanged.
    if (moved < 0 && errno == EINTR) continue;
    // Zero is the end of the file on a read. With n = 10 and 6 bytes left, the steps answer 6 and
    // then 0, and the caller gets 6.
    if (moved <= 0) break;
    done += static_cast<u32>(moved);
  }
  return done;
}

}  // namespace

// None of the dispositions truncates: an existing file keeps its contents or, with
// QE_FILE2_CREATE_NEW, makes the open fail. *handle is written only on success.
QE_API u32 QeFile2Open(const char *path, int readOnly, int disposition, BlkFile2Tag **handle) {
  if (path == nullptr || handle == nullptr) return QE_ERR_INVALID_PARAM;
  int flags = (readOnly != 0 ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  switch (disposition) {
    case QE_FILE2_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case QE_FILE2_OPEN_ALWAYS: flags |= O_CREAT; break;
    case QE_FILE2_OPEN_EXISTING: break;
    default: return QE_ERR_INVALID_PARAM;
  }
  // Allocated before the file is opened, so running out of memory neither creates a file nor
  // leaves a descriptor to close.
  auto *file = static_cast<BlkFile2Tag *>(std::calloc(1, sizeof(BlkFile2Tag)));
  if (file == nullptr) return QE_ERR_NO_MEMORY;
  file->fd = open(path, flags, 0666);
  if (file->fd < 0) {
    std::free(file);
    return QE_ERR_ACCESS;
  }
  std::memcpy(file->tag, kFileTag, 4);
  *handle = file;
  return QE_OK;
}

// Leaves the closed marker in the caller's variable, so a second close through it does nothing and
// later calls answer QE_ERR_BAD_HANDLE. Other copies of the pointer are not updated.
QE_API void QeFile2Close(BlkFile2Tag **handle) {
  if (handle == nullptr) return;
  if (Valid(*handle)) {
    close((*handle)->fd);
    std::memset(*handle, 0, sizeof(BlkFile2Tag));
    std::free(*handle);
  }
  *handle = QE_FILE2_CLOSED;
}

QE_API u32 QeFile2GetSize(BlkFile2Tag *handle, u64 *size) {
  if (!Valid(handle)) return QE_ERR_BAD_HANDLE;
  if (size == nullptr) return QE_ERR_INVALID_PARAM;
  struct stat st {};
  if (fstat(handle->fd, &st) != 0) return QE_ERR_ACCESS;
  *size = static_cast<u64>(st.st_size);
  return QE_OK;
}

// All or nothing in its result only: a short read answers QE_ERR_READ although the bytes before
// the end of the file are already in buf. With n = 0 a null buf is accepted and no read is made.
QE_API u32 QeFile2Read(BlkFile2Tag *handle, void *buf, i64 offset, u32 n) {
  if (!Valid(handle)) return QE_ERR_BAD_HANDLE;
  if ((buf == nullptr && n != 0) || offset < 0) return QE_ERR_INVALID_PARAM;
  u8 *to = static_cast<u8 *>(buf);
  u32 moved = Transfer(n, [&](u32 done) { return pread(handle->fd, to + done, n - done, offset + done); });
  return moved == n ? QE_OK : QE_ERR_READ;
}

// A failure part-way leaves the bytes already written in the file, and the result does not tell
// how many there were.
QE_API u32 QeFile2Write(BlkFile2Tag *handle, const void *buf, i64 offset, u32 n) {
  if (!Valid(handle)) return QE_ERR_BAD_HANDLE;
  if ((buf == nullptr && n != 0) || offset < 0) return QE_ERR_INVALID_PARAM;
  const u8 *from = static_cast<const u8 *>(buf);
  u32 moved = Transfer(n, [&](u32 done) { return pwrite(handle->fd, from + done, n - done, offset + done); });
  return moved == n ? QE_OK : QE_ERR_WRITE;
}
