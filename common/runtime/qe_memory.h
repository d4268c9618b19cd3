// Checked memory helpers. The status helpers (QeMemAlloc, QeMemRealloc, QeMemCpy) answer result codes;
// QeMemCopy and QeMemMove answer 1 for success and 0 for failure.
#pragma once

#include <cstddef>
#include <cwchar>

#include "common/runtime/qe_types.h"

static_assert(sizeof(wchar_t) == 4, "wide text of the runtime is 32-bit characters");

QE_API u32 QeMemAlloc(void **slot, const void *src, u32 size);
QE_API void QeMemFree(void **slot);
// Ensures a capacity of at least newSize bytes. A block that grows is handed back zero-filled: the old
// content is NOT kept and NOT wiped, so never use it on data that must survive or on secrets.
QE_API u32 QeMemRealloc(void **slot, u32 *size, u32 newSize);

QE_API u32 QeMemCpy(void *dst, u64 dstSize, const void *src, u64 n);
QE_API u32 QeMemCopy(void *dst, u64 dstSize, const void *src, u64 n);
QE_API u32 QeWMemCopy(wchar_t *dst, u64 dstChars, const wchar_t *src, u64 nChars);
QE_API u32 QeMemMove(void *dst, u64 dstSize, const void *src, u64 n);
QE_API u32 QeWMemMove(wchar_t *dst, u64 dstChars, const wchar_t *src, u64 nChars);
QE_API void QeMemSet(void *p, int value, u64 len);
QE_API void QeMemSafeClear(void *p, u32 len);

// Ordering compares: an empty (or NULL) range sorts first; otherwise the difference of the first differing
// bytes, or of the lengths when one range is a prefix of the other.
QE_API i32 QeMemCmp(const void *a, u32 aLen, const void *b, u32 bLen);
QE_API i32 QeMemICmp(const void *a, u32 aLen, const void *b, u32 bLen);
QE_API u32 QeMemCmpValue(const void *p, u8 value, u32 len);

QE_API void QeMemRev(void *p, u32 len);
QE_API void QeMemRevCpy(const void *src, void *dst, u32 len);
QE_API void QeMemXor(const void *src, void *dst, u32 len);
QE_API void QeMemNeg(void *p, u32 len);
QE_API void *QeEndianConvert(void *p, u16 width, u32 len);

namespace qe {

// True when the n bytes are equal, in a time that depends on n only: for MACs, PINs and other secrets.
inline bool ConstantTimeEqual(const void *a, const void *b, size_t n) {
  const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
  u8 diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<u8>(x[i] ^ y[i]);
  return diff == 0;
}

}  // namespace qe
