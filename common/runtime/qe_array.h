// A growable byte buffer that always keeps two zero bytes after its data, so that text appended to it is
// terminated (8-bit or 16-bit). It has no lock; callers serialise access.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkArrayTag {
  u8 *data;         // capacity + 2 bytes; NULL until the first append
  u32 capacity;     // bytes usable for data
  u32 size;         // bytes held
  u32 growStep;
  u32 appendCount;  // successful appends, less one per removal
};

QE_API u32 QeArrayInit(BlkArrayTag **a);
QE_API u32 QeArrayAssureInit(BlkArrayTag **a);
QE_API u32 QeArrayAppend(BlkArrayTag *a, const void *data, u32 len);
QE_API u32 QeArrayRemoveData(BlkArrayTag *a, u32 offset, u32 len);
QE_API u32 QeArrayRemoveHead(BlkArrayTag *a, void *out, u32 len);
QE_API u32 QeArrayRemoveElement(BlkArrayTag *a, const void *element, u32 len);
QE_API u32 QeArrayClear(BlkArrayTag *a);
QE_API void *QeArrayGetData(const BlkArrayTag *a);
QE_API u32 QeArrayGetSize(const BlkArrayTag *a);
QE_API u32 QeArrayGetCount(const BlkArrayTag *a);
QE_API u32 QeArrayRelease(BlkArrayTag *a);
QE_API u32 QeArrayReleaseEx(BlkArrayTag **a);
