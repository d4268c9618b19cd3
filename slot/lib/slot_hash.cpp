// Hash handles of the slot library: a context in the slot record's hash list that hashes on the host or lets
// the token hash whole blocks, and keeps every hashed byte so that the parse hook can find a transaction text
// in them before signing.
#include <cstdlib>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/runtime/qe_array.h"
#include "common/runtime/qe_list.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_keys_internal.h"
#include "token/shared/slot_result.h"

namespace qe::slot {

u32 FindHashContext(BlkSlotRecordTag &record, u32 handle, BlkSlotHashDataTag **context) {
  void *item = nullptr;
  if (record.hashList == nullptr || QeListFind(record.hashList, &handle, &item) != 0 || item == nullptr)
    return SLOT_ERR_INVALID_INDEX;
  *context = static_cast<BlkSlotHashDataTag *>(item);
  return 0;
}

namespace {

constexpr u32 kTokenHashLast = 6;
constexpr u32 kValueRoom = sizeof(BlkSlotHashDataTag::value);

bool OnToken(u32 hashId) { return hashId >= 1 && hashId <= kTokenHashLast; }
u32 BlockOf(u32 hashId) { return hashId == 4 || hashId == 5 ? 128 : 64; }

// Begins the transaction on the handle's slot (top byte) and finds its context; op(record, context) runs
// inside the transaction.
template <typename Op>
u32 WithContext(u32 handle, Op &&op) {
  return InTransaction(handle >> 24, [&](BlkSlotRecordTag &record) -> u32 {
    BlkSlotHashDataTag *context = nullptr;
    if (u32 rc = FindHashContext(record, handle, &context); rc != 0) return rc;
    return op(record, *context);
  });
}

// Token-side hashing: whole blocks go to the token with HashUpdate, the rest waits in the pending bytes;
// the final part hands the token everything left.
u32 SlotHwHashData(BlkSlotRecordTag &record, BlkSlotHashDataTag &context, const u8 *data, u32 len, u32 final) {
  std::vector<u8> joined;
  const u8 *bytes = data;
  u32 n = len;
  if (context.pendingCount != 0 && context.pendingCount + len != 0) {
    joined.assign(context.pending, context.pending + context.pendingCount);
    if (len != 0) joined.insert(joined.end(), data, data + len);
    bytes = joined.data();
    n = static_cast<u32>(joined.size());
  }
  u32 valueLen = kValueRoom;
  if (final != 0) {
    if (u32 rc = CallFamily(record.funList.HashFinal, record.slot, context.hashId, bytes, n, +context.value, &valueLen);
        rc != 0)
      return rc;
    context.pendingCount = 0;
    context.tokenFinal = 1;
    return 0;
  }
  const u32 block = BlockOf(context.hashId);
  const u32 whole = n - n % block;
  if (u32 rc = CallFamily(record.funList.HashUpdate, record.slot, context.hashId, bytes, whole,
                          static_cast<void *>(context.value), static_cast<void *>(&valueLen));
      rc != 0)
    return rc;
  // memmove: the rest may come from the pending bytes themselves.
  std::memmove(context.pending, bytes + whole, n - whole);
  context.pendingCount = n - whole;
  return 0;
}

// Keeps the hashed bytes for the parse hook. Sign data parsed from fewer bytes (an early type query) no longer
// describe the message: they are parsed again before signing.
u32 KeepData(BlkSlotHashDataTag &context, const u8 *data, u32 len) {
  context.sign = BlkSlotSignDataTag{};
  if (context.data == nullptr) return 0;
  if (QeArrayAppend(context.data, data, len) != 0) {
    // Without the whole data the context cannot be parsed any more; signing it as a plain digest would
    // skip the token's display, so the caller learns of it.
    QeArrayReleaseEx(&context.data);
    return QE_ERR_NO_MEMORY;
  }
  return 0;
}

}  // namespace
}  // namespace qe::slot

using namespace qe::slot;

extern "C" void *SlotHashNewData(void *item) {
  void *copy = std::malloc(sizeof(BlkSlotHashDataTag));
  if (copy != nullptr) std::memcpy(copy, item, sizeof(BlkSlotHashDataTag));
  return copy;
}

extern "C" void SlotHashFreeData(void *item) {
  auto *context = static_cast<BlkSlotHashDataTag *>(item);
  if (context == nullptr) return;
  if (context->data != nullptr) QeArrayReleaseEx(&context->data);
  if (context->host != nullptr) QeHashRelease(context->host);
  std::free(context);
}

extern "C" int SlotHashCompareData(void *stored, void *key) {
  u32 a = 0, b = 0;
  std::memcpy(&a, stored, sizeof a);
  std::memcpy(&b, key, sizeof b);
  return a == b ? 0 : a > b ? 1 : -1;
}

QE_API u32 SlotHashInit(u32 slot, u32 hashId, u32 *hash) {
  if (hash == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (record.hashList == nullptr) return SLOT_ERR_NO_TOKEN;
    BlkSlotHashDataTag context{};
    u32 id = 0;
    if (u32 rc = QeListGenNewId(record.hashList, &id); rc != 0) return rc;
    const u32 hostId = OnToken(hashId) ? 0x80000000u | hashId : hashId;
    if (u32 rc = QeHashInit(&context.host, nullptr, hostId); rc != 0) return rc;
    u32 rc = OnToken(hashId) ? CallFamily(record.funList.HashInit, slot, hashId, static_cast<const u8 *>(nullptr), 0u)
                             : 0u;
    if (rc == 0) rc = QeArrayInit(&context.data);
    if (rc == 0) {
      context.handle = id | slot << 24;
      context.hashId = hashId;
      rc = QeListAdd(record.hashList, &context);
    }
    if (rc != 0) {
      if (context.data != nullptr) QeArrayReleaseEx(&context.data);
      QeHashRelease(context.host);
      return rc;
    }
    *hash = context.handle;
    return 0u;
  });
}

QE_API u32 SlotHashData(u32 hash, const u8 *data, u32 len, u32 final) {
  if (data == nullptr && len != 0) return SLOT_ERR_INVALID_ARG;
  return WithContext(hash, [&](BlkSlotRecordTag &record, BlkSlotHashDataTag &context) -> u32 {
    if (context.finished != 0) return SLOT_ERR_HASH_FINISHED;
    if (len != 0) {
      const u32 rc = OnToken(context.hashId) ? SlotHwHashData(record, context, data, len, 0)
                                             : QeHashUpdate(context.host, data, len);
      if (rc != 0) return rc;
      if (u32 kept = KeepData(context, data, len); kept != 0) return kept;
    }
    if (final == 0) return 0u;
    if (!OnToken(context.hashId)) {
      if (u32 rc = QeHashFinal(context.host, context.value); rc != 0) return rc;
    } else if (context.tokenFinal == 0) {
      if (u32 rc = SlotHwHashData(record, context, nullptr, 0, 1); rc != 0) return rc;
    }
    context.finished = 1;
    return 0u;
  });
}

QE_API u32 SlotHashGetValue(u32 hash, u8 *out, u32 *len) {
  if (len == nullptr) return SLOT_ERR_INVALID_ARG;
  return WithContext(hash, [&](BlkSlotRecordTag &, BlkSlotHashDataTag &context) -> u32 {
    u32 length = 0;
    if (u32 rc = QeHashGetInfo(context.host, nullptr, nullptr, &length); rc != 0) return rc;
    if (length > kValueRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    if (out == nullptr) {
      *len = length;
      return 0u;
    }
    if (*len < length) {
      *len = length;
      return SLOT_ERR_BUFFER_TOO_SMALL;
    }
    if (context.finished == 0) {
      u32 count = kValueRoom;
      if (u32 rc = QeHashGetMidValue(context.host, context.value, &count); rc != 0) return rc;
    }
    std::memcpy(out, context.value, length);
    *len = length;
    return 0u;
  });
}

QE_API u32 SlotHashSetValue(u32 hash, const u8 *value) {
  if (value == nullptr) return SLOT_ERR_INVALID_ARG;
  return WithContext(hash, [&](BlkSlotRecordTag &, BlkSlotHashDataTag &context) -> u32 {
    if (context.hashId == HASH_ALG_EXTERNAL) {
      u32 length = 0;
      std::memcpy(&length, value, sizeof length);
      // The host hash keeps at most 508 bytes of a value computed elsewhere.
      if (length > kHashExternalMax) return SLOT_ERR_INVALID_ARG;
      if (u32 rc = QeHashSetMidValue(context.host, value + sizeof length, length); rc != 0) return rc;
      std::memcpy(context.value, value + sizeof length, length);
    } else {
      u32 length = 0;
      if (u32 rc = QeHashGetInfo(context.host, nullptr, nullptr, &length); rc != 0) return rc;
      if (length > kValueRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
      std::memcpy(context.value, value, length);
    }
    context.finished = 1;
    if (context.data != nullptr) QeArrayReleaseEx(&context.data);
    // Sign data prepared from the released bytes would point into them: the value is signed as a plain digest.
    context.sign = BlkSlotSignDataTag{};
    context.prepared = 0;
    return 0u;
  });
}

QE_API u32 SlotHashGetDataType(u32 hash, u32 *type) {
  if (type == nullptr) return SLOT_ERR_INVALID_ARG;
  return WithContext(hash, [&](BlkSlotRecordTag &record, BlkSlotHashDataTag &context) -> u32 {
    SignAbility ability{};
    if (u32 rc = ReadSignAbility(record, &ability); rc != 0) return rc;
    if (u32 rc = ParseSlotHashData(record.slot, &context); rc != 0) return rc;
    *type = ability.firstGenerationOnly ? 1 : context.sign.type;
    return 0u;
  });
}

QE_API u32 SlotHashRelease(u32 hash) {
  return InTransaction(hash >> 24, [&](BlkSlotRecordTag &record) -> u32 {
    BlkSlotHashDataTag *context = nullptr;
    if (u32 rc = FindHashContext(record, hash, &context); rc != 0) return rc;
    return QeListDelete(record.hashList, &hash) == 0 ? 0u : SLOT_ERR_INVALID_INDEX;
  });
}

QE_API u32 PlatformGetHashInfo(u32 hashId, u32 *block, u32 *state, u32 *digest) {
  struct Row {
    u32 block, state, digest;
  };
  static constexpr Row kRows[] = {{64, 16, 16}, {64, 20, 20},  {64, 32, 32}, {128, 64, 48},
                                  {128, 64, 64}, {64, 32, 32}, {64, 36, 36}};
  if (hashId < HASH_ALG_MD5 || hashId > HASH_ALG_MD5_SHA1) return 0xFFFFFFFE;
  const Row &row = kRows[hashId - HASH_ALG_MD5];
  if (block != nullptr) *block = row.block;
  if (state != nullptr) *state = row.state;
  if (digest != nullptr) *digest = row.digest;
  return 0;
}
