// Data and key objects of the Fat token. An object id is the file id of the object's file: data, secret-key
// and vendor objects in their own id ranges, and the public key, private key and certificate objects of a
// container's key set at 0x5000/0x6000/0x7000 | key spec << 8 | record number. The objects of a key set are
// recorded in the container record (flag bit 1 and the object length) once written.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_files_internal.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token_files.h"
#include "token/funclist/container_info.h"

using namespace qe::fat;

namespace {

constexpr u32 kAnyClass = 0xFFFFFFFFu;
constexpr u32 kClassData = 0, kClassCert = 1, kClassPublic = 2, kClassPrivate = 3, kClassSecret = 4,
              kClassVendor = 0x8000;
constexpr u32 kListRoom = 512;

struct ObjectOf {
  u32 objectClass = 0;
  u32 type = 1;
  bool inContainer = false;
  u32 record = 0;   // 0-based container record
  u32 keySpec = 0;  // 1 or 2
};

// Where a container object is noted in its record: the flags byte of the key information and the object
// length word of the attributes.
struct RecordPlace {
  u32 flagsByte, lengthWord;
};

RecordPlace PlaceOf(const ObjectOf &o) {
  const u32 info = KeyInfoOffset(o.keySpec), attr = KeyAttrOffset(o.keySpec);
  switch (o.objectClass) {
    case kClassPublic: return {info + kKiPublic, attr + 4};
    case kClassPrivate: return {info + kKiPrivate, attr + 8};
    default: return {info + kKiCert, attr + 0};
  }
}

// The class and file of an object id; expected is a class or kAnyClass. Container objects must name a
// record below the record count and key spec 1 or 2 (0xE0603005); unknown ranges and other classes give
// 0xE0603004.
u32 Classify(BlkFatInfoTag *ctx, u32 id, u32 expected, ObjectOf *o) {
  *o = ObjectOf{};
  if (id >= 0x2300 && id <= 0x23FF) {
    o->objectClass = kClassData;
  } else if (id >= 0x2200 && id <= 0x22FF) {
    o->objectClass = kClassSecret, o->type = 2;
  } else if (id >= 0x2400 && id <= 0x24FF) {
    o->objectClass = kClassVendor, o->type = 2;
  } else if (id >= 0x5000 && id <= 0x7FFF) {
    const u32 base = id & 0xF000;
    o->objectClass = base == 0x5000 ? kClassPublic : base == 0x6000 ? kClassPrivate : kClassCert;
    o->inContainer = true;
    o->keySpec = (id >> 8) & 0xF;
    o->record = id & 0xFF;
    u32 n = 0;
    if (u32 rc = LoadContainers(ctx, &n); rc != 0) return rc;
    if (o->record >= n || (o->keySpec != 1 && o->keySpec != 2)) return FAT_ERR_APP;
  } else {
    return FAT_ERR_PARAM;
  }
  if (expected != kAnyClass && expected != o->objectClass) return FAT_ERR_PARAM;
  return 0;
}

// Notes (or with length 0 and set false, removes) a container object in its record and announces it.
u32 NoteInRecord(u32 slot, u32 app, const ObjectOf &o, bool present, u32 length) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, o.record + 1, &ctx); rc != 0) return rc;
  u8 record[kCntRecordSize];
  std::memcpy(record, CachedRecord(ctx, o.record + 1), kCntRecordSize);
  const RecordPlace p = PlaceOf(o);
  record[p.flagsByte] = static_cast<u8>(present ? record[p.flagsByte] | 0x02 : record[p.flagsByte] & ~0x02);
  PutLe32(record + p.lengthWord, length);
  if (u32 rc = WriteRecord(ctx, o.record + 1, record); rc != 0) return rc;
  fatSetEvent(ctx, kEventContent);
  return 0;
}

// A container object answers the bytes last written to it, which its record notes, not the size it was made
// with: what follows it in a caller's room then goes right behind them. Nothing noted, or a note beyond the
// file, reads the whole file.
u32 WrittenLength(BlkFatInfoTag *ctx, const ObjectOf &o, u32 size) {
  const u8 *record = CachedRecord(ctx, o.record + 1);
  const RecordPlace p = PlaceOf(o);
  const u32 noted = Le32At(record + p.lengthWord);
  return (record[p.flagsByte] & 0x02) != 0 && noted != 0 && noted < size ? noted : size;
}

u32 SelectObject(BlkFatInfoTag *ctx, u32 id, const ObjectOf &o, u8 **entry) {
  return fatFileFind(ctx, static_cast<u16>(id), o.type, nullptr, entry);
}

}  // namespace

QE_API u32 FatObjectList(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (count == nullptr) return FAT_ERR_PARAM;
  u16 files[kListRoom];
  u32 n = 0;
  if (u32 rc = fatFileEnum(ctx, isPrivate == 1 ? 2 : 1, 1, files, &n); rc != 0) return rc;
  std::vector<u32> found(files, files + n);
  u32 records = 0;
  if (u32 rc = LoadContainers(ctx, &records); rc != 0) return rc;
  for (u32 i = 0; i < records; ++i) {
    const u8 *r = CachedRecord(ctx, i + 1);
    if (r[0] == 0) continue;
    // Per key set, the objects whose length is recorded: key spec 2 first.
    auto add = [&](u32 base, u32 spec, u32 lengthWord) {
      if (Le32At(r + lengthWord) != 0) found.push_back(base | spec << 8 | i);
    };
    if (isPrivate == 1) {
      add(0x6000, 2, kKeyAttrSign + 8);
      add(0x6000, 1, kKeyAttrExchange + 8);
    } else {
      add(0x5000, 2, kKeyAttrSign + 4);
      add(0x7000, 2, kKeyAttrSign + 0);
      add(0x5000, 1, kKeyAttrExchange + 4);
      add(0x7000, 1, kKeyAttrExchange + 0);
    }
  }
  return QeGetReturnCount(found.data(), static_cast<u32>(found.size()), ids, count, 4);
}

QE_API u32 FatObjectFilter(u32 slot, u32 app, u32 objectClass, u32 *ids, u32 *count) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (count == nullptr || (ids == nullptr && *count != 0)) return FAT_ERR_PARAM;
  u32 kept = 0;
  for (u32 i = 0; i < *count; ++i) {
    ObjectOf o;
    const u32 id = ids[i];
    ids[i] = 0;
    if (Classify(ctx, id, kAnyClass, &o) == 0 && o.objectClass == objectClass) ids[kept++] = id;
  }
  *count = kept;
  return 0;
}

QE_API u32 FatObjectRead(u32 slot, u32 app, u32 id, u8 *out, u32 *len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (len == nullptr) return FAT_ERR_PARAM;
  ObjectOf o;
  if (u32 rc = Classify(ctx, id, kAnyClass, &o); rc != 0) return rc;
  u8 *entry = nullptr;
  if (u32 rc = SelectObject(ctx, id, o, &entry); rc != 0) return rc;
  const u32 size = Le32At(entry + 4);
  // A size no region could hold, or above any object the token holds, is a damaged entry, not a request for
  // that much memory.
  if (!TokenObjectLengthFits(size) || u64{size} > u64{ctx->layout.b1 + ctx->layout.b2} * ctx->layout.e)
    return FAT_ERR_CHAIN;
  if (out == nullptr) return *len = size, 0u;
  if (*len < size) return *len = size, QE_ERR_BUFFER_TOO_SMALL;
  const u32 read = o.inContainer ? WrittenLength(ctx, o, size) : size;
  u8 *content = new (std::nothrow) u8[read + 1];
  if (content == nullptr) return QE_ERR_NO_MEMORY;
  u32 rc = fatFileRead(ctx, 0, read, content);
  if (rc == 0) rc = QeGetReturnData(content, read, out, len);
  QeMemSafeClear(content, read + 1);
  delete[] content;
  return rc;
}

QE_API u32 FatObjectWrite(u32 slot, u32 app, u32 id, const u8 *data, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (data == nullptr && len != 0) return FAT_ERR_PARAM;
  ObjectOf o;
  if (u32 rc = Classify(ctx, id, kAnyClass, &o); rc != 0) return rc;
  if (o.inContainer)
    if (u32 rc = OpenContainer(slot, app, o.record + 1, &ctx); rc != 0) return rc;
  if (u32 rc = SelectObject(ctx, id, o, nullptr); rc != 0) return rc;
  if (u32 rc = fatFileWrite(ctx, 0, len, data); rc != 0) return rc;
  return o.inContainer ? NoteInRecord(slot, app, o, true, len) : 0u;
}

QE_API u32 FatObjectCreate(u32 slot, u32 app, u32 objectClass, u32 size, u32 *id) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (id == nullptr) return FAT_ERR_PARAM;
  u32 base = 0, type = 1;
  switch (objectClass) {
    case kClassData: base = 0x2300; break;
    case kClassCert: base = 0x7000; break;
    case kClassPublic: base = 0x5000; break;
    case kClassPrivate: base = 0x6000; break;
    case kClassSecret: base = 0x2200, type = 2; break;
    case kClassVendor: base = 0x2400, type = 2; break;
    default: return FAT_ERR_PARAM;
  }
  const bool pickFree = *id == 0 && (objectClass == kClassData || objectClass == kClassSecret ||
                                     objectClass == kClassVendor);
  u32 chosen = *id;
  if (pickFree) {
    u16 files[kListRoom];
    u32 n = 0;
    if (u32 rc = fatFileEnum(ctx, type, 1, files, &n); rc != 0) return rc;
    chosen = 0;
    for (u32 candidate = base; candidate <= base + 0xFF && chosen == 0; ++candidate)
      if (std::find(files, files + n, candidate) == files + n) chosen = candidate;
    if (chosen == 0) return FAT_ERR_NO_FREE_ID;
  } else {
    ObjectOf o;
    if (u32 rc = Classify(ctx, chosen, objectClass, &o); rc != 0) return rc;
  }
  if (u32 rc = fatFileCreate(ctx, static_cast<u16>(chosen), size, type, nullptr); rc != 0) return rc;
  *id = chosen;
  return 0;
}

QE_API u32 FatObjectDelete(u32 slot, u32 app, u32 id) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  ObjectOf o;
  if (u32 rc = Classify(ctx, id, kAnyClass, &o); rc != 0) return rc;
  if (o.inContainer)
    if (u32 rc = NoteInRecord(slot, app, o, false, 0); rc != 0) return rc;
  return fatFileDelete(ctx, static_cast<u16>(id), o.type);
}

QE_API u32 FatObjectGetKeyPairId(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId,
                                 u32 *certId) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  const u32 low = ((keySpec & 0xF) << 8) + (cnt - 1);
  if (publicId != nullptr) *publicId = 0x5000 + low;
  if (privateId != nullptr) *privateId = 0x6000 + low;
  if (certId != nullptr) *certId = 0x7000 + low;
  return 0;
}

QE_API u32 FatObjectGetCntIndex(u32 slot, u32 app, u32 id, u32 *cnt, u32 *keySpec) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  const u32 low = id & 0x0FFF;
  const u32 base = id & 0xFFFFF000u;
  if ((base != 0x5000 && base != 0x6000 && base != 0x7000) || low > 0x2FF) return FAT_ERR_APP;
  if (cnt != nullptr) *cnt = (id & 0xFF) + 1;
  if (keySpec != nullptr) *keySpec = (id >> 8) & 0xF;
  return 0;
}
