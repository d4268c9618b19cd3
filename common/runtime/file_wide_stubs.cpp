// Wide-character paths are not supported on this platform; the functions exist for the interface.
#include "common/runtime/qe_file.h"
#include "common/runtime/qe_result.h"

// Clears the caller's stream pointer, so a leftover value cannot be taken for an open file.
QE_API u32 QeFileOpenW(FILE **fp, const wchar_t *, const wchar_t *) {
  if (fp != nullptr) *fp = nullptr;
  return QE_ERR_NOT_SUPPORTED;
}
QE_API u32 QeFileReadW(const wchar_t *, u8 **, u32 *) { return QE_ERR_NOT_SUPPORTED; }
QE_API u32 QeFileWriteW(const wchar_t *, const void *, u32, u32) { return QE_ERR_NOT_SUPPORTED; }
QE_API u32 QeFileReadPartW(const wchar_t *, u32, void *, u32) { return QE_ERR_NOT_SUPPORTED; }
QE_API u32 QeFileWritePartW(const wchar_t *, u32, const void *, u32) { return QE_ERR_NOT_SUPPORTED; }
// The answer is yes or no, not a result code, so it must be 0: an error code here would read as
// "exists".
QE_API u32 QeFileIsExistW(const wchar_t *) { return 0; }
QE_API u32 QeFileIsDirectoryW(const wchar_t *, u32 *) { return QE_ERR_NOT_SUPPORTED; }
QE_API u32 QeFileCreateW(const wchar_t *, u32) { return QE_ERR_NOT_SUPPORTED; }
QE_API u32 QeFileSearchInitW(const wchar_t *, const wchar_t *, BlkFileSearchTag **search) {
  if (search != nullptr) *search = nullptr;
  return QE_ERR_NOT_SUPPORTED;
}
// Null is also how the narrow search reports that nothing is left, so a caller's loop ends at
// once.
QE_API const wchar_t *QeFileSearchFirstW(BlkFileSearchTag *) { return nullptr; }
QE_API const wchar_t *QeFileSearchNextW(BlkFileSearchTag *) { return nullptr; }
// Initialisation hands out no record, so there is nothing to free here.
QE_API u32 QeFileSearchReleaseW(BlkFileSearchTag **) { return QE_ERR_NOT_SUPPORTED; }
