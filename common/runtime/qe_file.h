// File helpers: whole and partial files through buffered streams, path queries and creation, directory
// search with a glob pattern, and a positional file handle. The wide-path forms exist for the interface
// only and answer "not supported" (0xE0600013), 0 or NULL.
#pragma once

#include <cstdio>
#include <cwchar>

#include "common/runtime/qe_types.h"

QE_API u32 QeFileOpenA(FILE **fp, const char *path, const char *mode);
QE_API u32 QeFileOpenW(FILE **fp, const wchar_t *path, const wchar_t *mode);
QE_API u32 QeFileClose(FILE **fp);

// Reads the whole file into a new buffer of length + 1 bytes (the content is followed by a zero byte);
// the caller frees *data with QeMemFree. Files of 4 GiB or more are refused (0xE0600004).
QE_API u32 QeFileReadA(const char *path, u8 **data, u32 *len);
// append 1: writes at the end; otherwise the file is replaced.
QE_API u32 QeFileWriteA(const char *path, const void *data, u32 len, u32 append);
QE_API u32 QeFileReadPartA(const char *path, u32 offset, void *buf, u32 len);
// Lays data over an existing file at offset; a gap past the old end reads as zeros.
QE_API u32 QeFileWritePartA(const char *path, u32 offset, const void *data, u32 len);
QE_API u32 QeFileReadW(const wchar_t *path, u8 **data, u32 *len);
QE_API u32 QeFileWriteW(const wchar_t *path, const void *data, u32 len, u32 append);
QE_API u32 QeFileReadPartW(const wchar_t *path, u32 offset, void *buf, u32 len);
QE_API u32 QeFileWritePartW(const wchar_t *path, u32 offset, const void *data, u32 len);

QE_API u32 QeFileIsExistA(const char *path);
QE_API u32 QeFileIsExistW(const wchar_t *path);
// *isDir = 1 when the path itself (a symbolic link is not followed) is a directory.
QE_API u32 QeFileIsDirectoryA(const char *path, u32 *isDir);
QE_API u32 QeFileIsDirectoryW(const wchar_t *path, u32 *isDir);
// Creates the path and its missing parent folders ('\\' counts as '/'); answers 0 or the system error
// number of the step that failed. New files get mode 0666 and new folders 0777, less the umask.
QE_API u32 QeFileCreateA(const char *path, u32 isDirectory);
QE_API u32 QeFileCreateW(const wchar_t *path, u32 isDirectory);

struct BlkFileSearchTag;
QE_API u32 QeFileSearchInitA(const char *dir, const char *pattern, BlkFileSearchTag **search);
// The full path of the next entry whose name matches the pattern (case-sensitive; empty = every name),
// "." and ".." left out; NULL at the end. The text stays valid until the next call. "First" does not
// rewind: both functions take the next entry.
QE_API const char *QeFileSearchFirstA(BlkFileSearchTag *search);
QE_API const char *QeFileSearchNextA(BlkFileSearchTag *search);
QE_API u32 QeFileSearchReleaseA(BlkFileSearchTag **search);
QE_API u32 QeFileSearchInitW(const wchar_t *dir, const wchar_t *pattern, BlkFileSearchTag **search);
QE_API const wchar_t *QeFileSearchFirstW(BlkFileSearchTag *search);
QE_API const wchar_t *QeFileSearchNextW(BlkFileSearchTag *search);
QE_API u32 QeFileSearchReleaseW(BlkFileSearchTag **search);

// Positional file handle; a closed handle variable holds all-ones.
struct BlkFile2Tag {
  u8 tag[4];  // "FILE"
  int fd;
};
enum : int { QE_FILE2_CREATE_NEW = 1, QE_FILE2_OPEN_ALWAYS = 2, QE_FILE2_OPEN_EXISTING = 3 };
#define QE_FILE2_CLOSED (reinterpret_cast<BlkFile2Tag *>(~static_cast<uintptr_t>(0)))

QE_API u32 QeFile2Open(const char *path, int readOnly, int disposition, BlkFile2Tag **handle);
QE_API void QeFile2Close(BlkFile2Tag **handle);
QE_API u32 QeFile2GetSize(BlkFile2Tag *handle, u64 *size);
QE_API u32 QeFile2Read(BlkFile2Tag *handle, void *buf, i64 offset, u32 n);
QE_API u32 QeFile2Write(BlkFile2Tag *handle, const void *buf, i64 offset, u32 n);
