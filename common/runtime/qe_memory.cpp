/*
 * Allocates, copies, compares and transforms byte ranges of explicit length. Allocation works on
 * the caller's pointer variable, which lets QeMemFree reset it to NULL. QeMemCpy answers with an
 * error code, while the other copy and move calls answer 1 for success and 0 for refusal. The wide
 * forms turn character counts into bytes and reuse the byte forms. Both fill calls share
 * FillUntilVisible, and both ordered comparisons share CompareRanges.
 */
#include "common/runtime/qe_memory.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/runtime/qe_result.h"

namespace {

// Fills and re-fills until the first byte reads back the value, so that the store cannot be dropped as dead
// even when the block is freed right after.
void FillUntilVisible(void *p, u8 value, u64 len) {
  // len must be at least 1, which both callers check: with nothing to fill, the loop could wait
  // forever for the first byte to change.
  volatile u8 *first = static_cast<volatile u8 *>(p);
  do {
    std::memset(p, value, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
  } while (*first != value);
}

template <typename Fold>
i32 CompareRanges(const void *a, u32 aLen, const void *b, u32 bLen, Fold fold) {
  // A NULL range counts as empty, and an empty range sorts before a non-empty one.
  if (a == nullptr) aLen = 0;
  if (b == nullptr) bLen = 0;
  if (aLen == 0 || bLen == 0) {
    if (aLen == bLen) return 0;
    return aLen == 0 ? -1 : 1;
  }
  const u8 *x = static_cast<const u8 *>(a);
  const u8 *y = static_cast<const u8 *>(b);
  u32 common = aLen < bLen ? aLen : bLen;
  for (u32 i = 0; i < common; i++) {
    int dx = fold(x[i]);
    int dy = fold(y[i]);
    if (dx != dy) return dx - dy;
  }
  // With an equal common part the shorter range sorts first: "ab" against "abc" gives -1. Callers
  // should use only the sign.
  return static_cast<i32>(static_cast<i64>(aLen) - static_cast<i64>(bLen));
}

}  // namespace

// Size 0 still allocates one byte, so success always yields a non-NULL pointer. The old value of
// *slot is overwritten, not freed.
QE_API u32 QeMemAlloc(void **slot, const void *src, u32 size) {
  if (slot == nullptr) return QE_ERR_INVALID_PARAM;
  *slot = std::calloc(size == 0 ? 1 : size, 1);
  if (*slot == nullptr) return QE_ERR_NO_MEMORY;
  if (src != nullptr && size != 0) std::memcpy(*slot, src, size);
  return QE_OK;
}

QE_API void QeMemFree(void **slot) {
  if (slot == nullptr || *slot == nullptr) return;
  std::free(*slot);
  *slot = nullptr;
}

QE_API u32 QeMemRealloc(void **slot, u32 *size, u32 newSize) {
  if (slot == nullptr || size == nullptr || newSize == 0) return QE_ERR_INVALID_PARAM;
  if (*slot == nullptr) {
    u32 rc = QeMemAlloc(slot, nullptr, newSize);
    if (rc == QE_OK) *size = newSize;
    return rc;
  }
  if (*size >= newSize) return QE_OK;
  void *grown = std::realloc(*slot, newSize);
  // A failed realloc leaves the old block allocated, so *slot and *size still describe it.
  if (grown == nullptr) return QE_ERR_NO_MEMORY;
  std::memset(grown, 0, newSize);
  *slot = grown;
  *size = newSize;
  return QE_OK;
}

QE_API u32 QeMemCpy(void *dst, u64 dstSize, const void *src, u64 n) {
  if (n == 0) return QE_OK;
  if (dst == nullptr) return QE_ERR_INVALID_PARAM;
  if (src == nullptr) {
    std::memset(dst, 0, dstSize);
    return QE_ERR_INVALID_DATA;
  }
  // A refused copy zeroes the whole destination instead of leaving stale content: 12 bytes into 8
  // gives 8 zero bytes and an error, not a truncated copy.
  if (dstSize < n) {
    std::memset(dst, 0, dstSize);
    return QE_ERR_DATA_LENGTH;
  }
  std::memmove(dst, src, n);
  return QE_OK;
}

QE_API u32 QeMemCopy(void *dst, u64 dstSize, const void *src, u64 n) {
  return QeMemCpy(dst, dstSize, src, n) == QE_OK ? 1 : 0;
}

QE_API u32 QeWMemCopy(wchar_t *dst, u64 dstChars, const wchar_t *src, u64 nChars) {
  // Without this check a huge character count would wrap when multiplied and pass the size test as
  // a small one. Here the destination is left untouched.
  if (dstChars > UINT64_MAX / sizeof(wchar_t) || nChars > UINT64_MAX / sizeof(wchar_t)) return 0;
  return QeMemCopy(dst, dstChars * sizeof(wchar_t), src, nChars * sizeof(wchar_t));
}

QE_API u32 QeMemMove(void *dst, u64 dstSize, const void *src, u64 n) {
  if (n == 0) return 1;
  // Unlike QeMemCopy, a refusal leaves the destination as it was.
  if (dst == nullptr || src == nullptr || dstSize < n) return 0;
  std::memmove(dst, src, n);
  return 1;
}

QE_API u32 QeWMemMove(wchar_t *dst, u64 dstChars, const wchar_t *src, u64 nChars) {
  if (dstChars > UINT64_MAX / sizeof(wchar_t) || nChars > UINT64_MAX / sizeof(wchar_t)) return 0;
  return QeMemMove(dst, dstChars * sizeof(wchar_t), src, nChars * sizeof(wchar_t));
}

QE_API void QeMemSet(void *p, int value, u64 len) {
  if (p == nullptr || len == 0) return;
  // The cast matters to the read-back loop: 0x1FF is stored as 0xFF and must be compared as 0xFF.
  FillUntilVisible(p, static_cast<u8>(value), len);
}

QE_API void QeMemSafeClear(void *p, u32 len) {
  if (p == nullptr || len == 0) return;
  FillUntilVisible(p, 0, len);
}

QE_API i32 QeMemCmp(const void *a, u32 aLen, const void *b, u32 bLen) {
  return CompareRanges(a, aLen, b, bLen, [](u8 c) { return static_cast<int>(c); });
}

// The difference is taken between the upper-cased bytes, so that its sign agrees with the order the
// comparison used ('a' against 'B' is negative).
QE_API i32 QeMemICmp(const void *a, u32 aLen, const void *b, u32 bLen) {
  // Only ASCII letters are folded, whatever the locale; other bytes compare by value.
  return CompareRanges(a, aLen, b, bLen, [](u8 c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : int{c}; });
}

// Answers 0 when every byte equals value, which includes len 0.
QE_API u32 QeMemCmpValue(const void *p, u8 value, u32 len) {
  if (p == nullptr) return 0xFFFFFFFFu;
  const u8 *bytes = static_cast<const u8 *>(p);
  for (u32 i = 0; i < len; i++) {
    if (bytes[i] != value) return 0xFFFFFFFFu;
  }
  return 0;
}

QE_API void QeMemRev(void *p, u32 len) {
  // Besides saving work, this keeps len - 1 from wrapping at 0.
  if (p == nullptr || len < 2) return;
  u8 *bytes = static_cast<u8 *>(p);
  for (u32 i = 0, j = len - 1; i < j; i++, j--) {
    u8 t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
  }
}

QE_API void QeMemRevCpy(const void *src, void *dst, u32 len) {
  if (src == nullptr || dst == nullptr || len == 0) return;
  // The copy loop would read bytes it had already overwritten: 1 2 3 would become 3 2 3. Ranges
  // that overlap only in part must not be passed, for the same reason.
  if (src == dst) {
    QeMemRev(dst, len);
    return;
  }
  const u8 *from = static_cast<const u8 *>(src);
  u8 *to = static_cast<u8 *>(dst);
  for (u32 i = 0; i < len; i++) to[i] = from[len - 1 - i];
}

// The source comes first here, unlike in QeMemCpy; a second call with the same source restores
// dst.
QE_API void QeMemXor(const void *src, void *dst, u32 len) {
  if (src == nullptr || dst == nullptr) return;
  const u8 *from = static_cast<const u8 *>(src);
  u8 *to = static_cast<u8 *>(dst);
  for (u32 i = 0; i < len; i++) to[i] ^= from[i];
}

// Inverts the bits of each byte, so 0x01 becomes 0xFE; it is not an arithmetic negation.
QE_API void QeMemNeg(void *p, u32 len) {
  if (p == nullptr) return;
  u8 *bytes = static_cast<u8 *>(p);
  for (u32 i = 0; i < len; i++) bytes[i] = static_cast<u8>(~bytes[i]);
}

QE_API void *QeEndianConvert(void *p, u16 width, u32 len) {
  // len counts bytes, not elements, and must be a multiple of width so that the last reversal ends
  // exactly at len. Width 4 turns 1 2 3 4 5 6 7 8 into 4 3 2 1 8 7 6 5.
  if (p == nullptr || width == 0 || len == 0 || len % width != 0) return nullptr;
  u8 *bytes = static_cast<u8 *>(p);
  if (width == 1) return p;
  for (u32 at = 0; at < len; at += width) QeMemRev(bytes + at, width);
  return bytes + len;
}
