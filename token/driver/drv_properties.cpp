// DrvSet and DrvGet: values of the shared record and the per-process property blobs of the card families.
#include <cstdlib>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "token/driver/drv_state.h"

using namespace qe::drv;

namespace {

constexpr u32 kFirstBlob = 0x100;

// The property ids from 0x100 on map straight to array positions: id 0x100 is blob 0.
bool IsBlob(u32 id) { return id >= kFirstBlob && id < kFirstBlob + kDrvPropertyBlobCount; }

// The whole capacity is wiped before release, not just the current length. Pointers that DrvGet
// gave out for this blob end here.
void FreeBlob(BlkDrvSlotTag &s, u32 b) {
  if (s.blob[b] != nullptr) {
    QeMemSafeClear(s.blob[b], s.blobCapacity[b]);
    std::free(s.blob[b]);
  }
  s.blob[b] = nullptr;
  s.blobLength[b] = s.blobCapacity[b] = 0;
}

}  // namespace

QE_API u32 DrvSet(u32 slot, u32 id, const void *data, u32 len) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  if (id == DRV_PARAM_EXT_APDU) {
    DeviceRecord *r = SharedRecord(slot);
    if (data == nullptr || len < 4 || r == nullptr) return DRV_ERR_PARAM;
    u32 on;
    // Copied bytewise because the caller's data need not be aligned for a u32.
    std::memcpy(&on, data, 4);
    // The flag sits in the shared record, so it takes effect for every process using the device.
    // SlotContext reads it for each exchange.
    if (on != 0) r->flags |= kRecordEnvelope;
    return 0;
  }
  if (!IsBlob(id)) return DRV_ERR_PARAM;
  u32 b = id - kFirstBlob;
  // Length 0 deletes the property, whatever data points to.
  if (len == 0) {
    FreeBlob(*s, b);
    return 0;
  }
  // A buffer that is large enough is reused and its address stays the same. With capacity 64, a
  // 16-byte value leaves 48 bytes to be zeroed below, while a 100-byte value needs a new buffer.
  if (s->blobCapacity[b] < len) {
    // The old value goes before the new buffer is requested, so running out of memory leaves the
    // property empty.
    FreeBlob(*s, b);
    s->blob[b] = std::malloc(len);
    if (s->blob[b] == nullptr) return DRV_ERR_NO_MEMORY;
    s->blobCapacity[b] = len;
  }
  auto *bytes = static_cast<u8 *>(s->blob[b]);
  // Null data with a length stores that many zero bytes. The move form of the copy allows a source
  // that overlaps the buffer.
  if (data != nullptr)
    std::memmove(bytes, data, len);
  else
    std::memset(bytes, 0, len);
  std::memset(bytes + len, 0, s->blobCapacity[b] - len);
  s->blobLength[b] = len;
  return 0;
}

// Blobs are answered by address, the other values through the size-query helpers. A blob's address
// stays valid until the property grows, is deleted or the slot is released by DrvFinal.
QE_API u32 DrvGet(u32 slot, u32 id, void *out, u32 *len) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  if (IsBlob(id)) {
    u32 b = id - kFirstBlob;
    if (len == nullptr) return DRV_ERR_PARAM;
    // A property never set reports length 0 together with an error, which tells it apart from a
    // stored value.
    if (s->blob[b] == nullptr) {
      *len = 0;
      return DRV_ERR_PARAM;
    }
    if (out == nullptr) return DRV_ERR_PARAM;
    *static_cast<void **>(out) = s->blob[b];
    *len = s->blobLength[b];
    return 0;
  }
  // The token type belongs to this process's slot state, so it is answered before the shared
  // record is needed.
  if (id == DRV_PARAM_TOKEN_TYPE) return QeGetReturnData(&s->tokenType, 4, out, len);
  const DeviceRecord *r = SharedRecord(slot);
  if (r == nullptr) return DRV_ERR_PARAM;
  switch (id) {
    case DRV_PARAM_PATH:
      // The length search is bounded, so it cannot run past the path field.
      return QeGetReturnString(r->path, static_cast<u32>(strnlen(r->path, kPathRoom - 1)), static_cast<char *>(out),
                               len);
    case DRV_PARAM_FLAGS: {
      u32 flags = r->flags;
      return QeGetReturnData(&flags, 4, out, len);
    }
    case DRV_PARAM_VIDPID: {
      u32 vidPid = r->vidPid;
      return QeGetReturnData(&vidPid, 4, out, len);
    }
    default:
      return DRV_ERR_PARAM;
  }
}
