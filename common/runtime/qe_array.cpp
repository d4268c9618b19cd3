/*
 * Appends, cuts and wipes bytes in one heap block reached through the handle that QeArrayInit
 * makes. An append goes through Grow when free room runs short, and the three removal calls end in
 * RemoveRange, which closes the gap and restores the zero tail. These paths keep size at or below
 * capacity, which leaves the two bytes past capacity free for the terminator. A block is wiped
 * before it is freed.
 */
#include "common/runtime/qe_array.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"

namespace {

constexpr u32 kTerminator = 2;  // zero bytes kept after the data
constexpr u32 kStepLimit = 4096;

// Growth for an append of len bytes. Small appends grow by ten times their size (up to 4096 bytes), and
// the buffer at least doubles, so feeding large input in small pieces costs linear, not quadratic, copying.
u64 GrowthFor(BlkArrayTag *a, u32 len) {
  // The first test keeps 10 * len from wrapping in 32 bits. A first append of 10 bytes sets the
  // step, and so the capacity, to 100. A further 89 bytes find 90 free where 91 are asked for, so
  // the step becomes 890 and the capacity 990.
  if (len < kStepLimit && 10u * len < kStepLimit) {
    if (a->growStep < 10u * len) a->growStep = 10u * len;
  } else {
    a->growStep = kStepLimit;
  }
  u64 grow = a->growStep > len ? a->growStep : len;
  return grow > a->capacity ? grow : a->capacity;
}

u32 Grow(BlkArrayTag *a, u32 len) {
  u64 capacity = a->capacity + GrowthFor(a, len);
  // The cap keeps capacity plus the terminator within 32 bits; the next check then refuses data
  // that no longer fits under it.
  if (capacity > 0xFFFFFFFFull - kTerminator) capacity = 0xFFFFFFFFull - kTerminator;
  if (capacity < static_cast<u64>(a->size) + len) return QE_ERR_NO_MEMORY;
  auto *data = static_cast<u8 *>(std::calloc(capacity + kTerminator, 1));
  if (data == nullptr) return QE_ERR_NO_MEMORY;
  if (a->data != nullptr) {
    std::memcpy(data, a->data, a->size);
    // A realloc could move the block and leave the old bytes behind in freed memory, hence copy,
    // wipe and free.
    QeMemSafeClear(a->data, a->size);
    std::free(a->data);
  }
  a->data = data;
  a->capacity = static_cast<u32>(capacity);
  return QE_OK;
}

u32 RemoveRange(BlkArrayTag *a, u32 offset, u32 len) {
  if (offset >= a->size || len > a->size - offset) return QE_ERR_INVALID_PARAM;
  std::memmove(a->data + offset, a->data + offset + len, a->size - offset - len);
  a->size -= len;
  // With size 10, offset 2 and len 3, five bytes move down, size becomes 7, and bytes 7 to 11 are
  // zeroed: the three vacated ones and the terminator.
  std::memset(a->data + a->size, 0, static_cast<size_t>(len) + kTerminator);
  if (a->appendCount != 0) a->appendCount--;
  return QE_OK;
}

}  // namespace

QE_API u32 QeArrayInit(BlkArrayTag **a) {
  if (a == nullptr) return QE_ERR_INVALID_PARAM;
  *a = static_cast<BlkArrayTag *>(std::calloc(1, sizeof(BlkArrayTag)));
  return *a == nullptr ? QE_ERR_NO_MEMORY : QE_OK;
}

QE_API u32 QeArrayAssureInit(BlkArrayTag **a) {
  if (a == nullptr) return QE_ERR_INVALID_PARAM;
  return *a == nullptr ? QeArrayInit(a) : QE_OK;
}

QE_API u32 QeArrayAppend(BlkArrayTag *a, const void *data, u32 len) {
  if (a == nullptr || (data == nullptr && len > 0)) return QE_ERR_INVALID_PARAM;
  // The NULL test makes even an empty first append allocate, so the two zero bytes below have a
  // place.
  if (a->data == nullptr || static_cast<u64>(a->capacity) - a->size < static_cast<u64>(len) + kTerminator) {
    u32 rc = Grow(a, len);
    if (rc != QE_OK) return rc;
  }
  if (len > 0) std::memcpy(a->data + a->size, data, len);
  a->size += len;
  a->data[a->size] = 0;
  a->data[a->size + 1] = 0;
  a->appendCount++;
  return QE_OK;
}

QE_API u32 QeArrayRemoveData(BlkArrayTag *a, u32 offset, u32 len) {
  if (a == nullptr) return QE_ERR_INVALID_PARAM;
  return RemoveRange(a, offset, len);
}

// A length beyond the held size is refused rather than read past the data.
QE_API u32 QeArrayRemoveHead(BlkArrayTag *a, void *out, u32 len) {
  if (a == nullptr) return QE_ERR_BAD_HANDLE;
  if (a->appendCount == 0) return QE_ERR_NOT_FOUND;
  if (out == nullptr || len > a->size) return QE_ERR_INVALID_PARAM;
  if (len > 0) std::memcpy(out, a->data, len);
  return RemoveRange(a, 0, len);
}

QE_API u32 QeArrayRemoveElement(BlkArrayTag *a, const void *element, u32 len) {
  if (a == nullptr) return QE_ERR_BAD_HANDLE;
  if (a->appendCount == 0) return QE_ERR_NOT_FOUND;
  auto at = reinterpret_cast<uintptr_t>(element);
  auto begin = reinterpret_cast<uintptr_t>(a->data);
  // element is an address inside the buffer, not a value to search for.
  if (a->data == nullptr || at < begin || at >= begin + a->size) return QE_ERR_INVALID_PARAM;
  return RemoveRange(a, static_cast<u32>(at - begin), len);
}

// Capacity and growStep stay, so later appends reuse the block.
QE_API u32 QeArrayClear(BlkArrayTag *a) {
  if (a == nullptr) return QE_ERR_INVALID_PARAM;
  if (a->data != nullptr) QeMemSafeClear(a->data, a->size);
  a->size = 0;
  a->appendCount = 0;
  return QE_OK;
}

// The pointer goes stale once an append grows the buffer, because Grow frees the old block.
QE_API void *QeArrayGetData(const BlkArrayTag *a) { return a == nullptr ? nullptr : a->data; }
QE_API u32 QeArrayGetSize(const BlkArrayTag *a) { return a == nullptr ? 0 : a->size; }
QE_API u32 QeArrayGetCount(const BlkArrayTag *a) { return a == nullptr ? 0 : a->appendCount; }

// The held bytes may be hash input of a signature: they are wiped before the buffer goes back.
QE_API u32 QeArrayRelease(BlkArrayTag *a) {
  if (a == nullptr) return QE_OK;
  if (a->data != nullptr) {
    QeMemSafeClear(a->data, a->size);
    std::free(a->data);
  }
  QeMemSafeClear(a, sizeof *a);
  std::free(a);
  return QE_OK;
}

QE_API u32 QeArrayReleaseEx(BlkArrayTag **a) {
  if (a == nullptr) return QE_OK;
  u32 rc = QeArrayRelease(*a);
  *a = nullptr;
  return rc;
}
