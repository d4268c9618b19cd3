// File and object operations: each checks its arguments and calls one operation of the card family in a
// transaction. Operations named with a slot id take the bare id; the others take an application handle.
#include "slot/lib/slot_files.h"

#include <cstring>
#include <memory>

#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "token/funclist/container_info.h"
#include "token/shared/slot_result.h"
#include "token/usb/drv_transport.h"

namespace {

using namespace qe::slot;

// Room for file handles in SlotFileEnum and slotFileOpenViaName; both keep the list on the stack,
// 2048 bytes each.
constexpr u32 kFileListRoom = 512;
constexpr u32 kObjectListRoom = 512;
// Equals 512 * 33 + 1: kFileListRoom names of kNameRoom bytes each, and one byte more.
constexpr u32 kNameListRoom = 16897;
constexpr u32 kNameRoom = 33;

// Accepts 1 to 32 bytes. strnlen stops after 33, so a longer or unterminated name yields 33 and is
// refused without reading further.
bool NameFits(const char *name) {
  if (name == nullptr) return false;
  const size_t len = strnlen(name, kFileNameMax + 1);
  return len >= 1 && len <= kFileNameMax;
}
bool KindFits(u32 kind) { return kind == 1 || kind == 2; }

}  // namespace

QE_API u32 SlotFileCreate(u32 slot, BlkFileAttrTag *attr, u32 *file) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    // The checks run inside the lambda, so they take effect only once InTransaction calls it.
    // attr->kind is read last, after both pointers have been tested; size and fileId go on
    // unchecked.
    if (attr == nullptr || file == nullptr || !KindFits(attr->kind)) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileCreate, slot, static_cast<const void *>(attr), file);
  });
}

QE_API u32 SlotFileDelete(u32 app, u32 file) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.FileDelete, SlotOf(app), AppOf(app), file);
  });
}

QE_API u32 SlotFileFind(u32 slot, u32 fileId, u32 *file) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (file == nullptr) return SLOT_ERR_INVALID_ARG;
    // Only the low 16 bits count: 0x00012F01 looks for 0x2F01.
    return CallFamily(record.funList.FileFind, slot, fileId & 0xFFFF, file);
  });
}

QE_API u32 SlotFileGetAttr(u32 slot, u32 file, BlkFileAttrTag *attr) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (attr == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileGetAttr, slot, file, static_cast<void *>(attr));
  });
}

// len goes in by value, so the caller learns success or failure but gets no count of bytes read. A
// zero length is an error rather than an empty read, and offset is not checked here.
QE_API u32 SlotFileRead(u32 app, u32 file, u8 *buf, u32 offset, u32 len) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (buf == nullptr || len == 0) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileRead, SlotOf(app), AppOf(app), file, buf, offset, len);
  });
}

QE_API u32 SlotFileWrite(u32 app, u32 file, const u8 *data, u32 offset, u32 len) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (data == nullptr || len == 0) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileWrite, SlotOf(app), AppOf(app), file, data, offset, len);
  });
}

QE_API u32 SlotFileCreateViaName(u32 slot, const char *name, u32 size, u32 kind, u32 *file) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (!NameFits(name) || !KindFits(kind) || size == 0 || file == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileCreateViaName, slot, name, size, kind, file);
  });
}

QE_API u32 SlotFileCreateViaNameEx(u32 app, const char *name, u32 size, u32 readRights, u32 writeRights, u32 *file) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (!NameFits(name) || size == 0 || file == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileCreateViaNameEx, SlotOf(app), AppOf(app), name, size, readRights,
                      writeRights, file);
  });
}

QE_API u32 SlotFileFindEx(u32 app, const char *name, u32 *file) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (!NameFits(name) || file == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.FileFindEx, SlotOf(app), AppOf(app), name, file);
  });
}

QE_API u32 SlotFileGetAttrEx(u32 app, u32 file, BlkFileAttrExTag *attr) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (attr == nullptr) return SLOT_ERR_INVALID_ARG;
    // The record is filled before its size is judged, so on kTokenBadCardData attr already holds
    // what the card gave and must not be used.
    if (u32 rc = CallFamily(record.funList.FileGetAttrEx, SlotOf(app), AppOf(app), file, reinterpret_cast<u8 *>(attr));
        rc != 0)
      return rc;
    // Every reader of a file sizes its room by this size.
    return TokenObjectLengthFits(attr->size) ? 0u : kTokenBadCardData;
  });
}

QE_API u32 SlotFileEnum(u32 slot, u32 kind, u32 *files, u32 *count) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (!KindFits(kind) || count == nullptr) return SLOT_ERR_INVALID_ARG;
    u32 list[kFileListRoom];
    u32 n = kFileListRoom;
    // n carries the room in and the count out. The unary plus hands over a plain pointer instead
    // of the array.
    if (u32 rc = CallFamily(record.funList.FileEnum, slot, kind, +list, &n); rc != 0) return rc;
    // QeGetReturnCount is given n as the number of entries in list, so a count above the room has
    // to stop here.
    if (n > kFileListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnCount(list, n, files, count, sizeof(u32));
  });
}

QE_API u32 SlotFileEnumName(u32 app, char *names, u32 *len) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (len == nullptr) return SLOT_ERR_INVALID_ARG;
    // These 16897 bytes go on the heap, not the stack. The nothrow form turns a failed allocation
    // into a null to test, and unique_ptr frees the buffer on every return.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kNameListRoom]);
    if (!buffer) return static_cast<u32>(QE_ERR_NO_MEMORY);
    u32 n = kNameListRoom;
    if (u32 rc = CallFamily(record.funList.FileEnumName, SlotOf(app), AppOf(app), buffer.get(), &n); rc != 0) return rc;
    if (n > kNameListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnData(buffer.get(), n, names, len);
  });
}

QE_API u32 SlotFileGetName(u32 app, u32 file, char *name, u32 *len) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (len == nullptr) return SLOT_ERR_INVALID_ARG;
    char buffer[kNameRoom] = {};
    u32 n = sizeof buffer;
    if (u32 rc = CallFamily(record.funList.FileGetName, SlotOf(app), AppOf(app), file, +buffer, &n); rc != 0) return rc;
    if (n > sizeof buffer) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnData(buffer, n, name, len);
  });
}

// Lists the kind-1 files, then reads their names one at a time until one matches. The list and
// each name read are separate calls with a transaction of their own; none spans the whole search.
// *file is written only on a match.
QE_API u32 slotFileOpenViaName(u32 slot, const char *name, u32 *file) {
  if (name == nullptr || file == nullptr) return SLOT_ERR_INVALID_ARG;
  u32 files[kFileListRoom];
  u32 count = kFileListRoom;
  if (u32 rc = SlotFileEnum(slot, 1, files, &count); rc != 0) return rc;
  const size_t wanted = std::strlen(name);
  for (u32 i = 0; i < count; ++i) {
    char found[1024];
    u32 len = sizeof found;
    // The bare slot id serves as the handle here. A file whose name cannot be read is skipped, so
    // one failure does not end the search.
    if (SlotFileGetName(slot, files[i], found, &len) != 0) continue;
    // The name ends at its zero byte or at len, whichever comes first, so it need not be
    // terminated. Comparing lengths before bytes keeps AB from matching ABC.
    const size_t foundLen = strnlen(found, len);
    if (foundLen == wanted && std::memcmp(found, name, wanted) == 0) {
      *file = files[i];
      return 0;
    }
  }
  return SLOT_ERR_NOT_FOUND;
}

QE_API u32 SlotObjectRead(u32 app, u32 objectId, u8 *buf, u32 *len) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (len == nullptr) return SLOT_ERR_INVALID_ARG;
    // Kept to tell a length the family wrote from the caller's own, and to put the caller's back
    // on refusal. With a room of 100, a reported 40 is checked, an untouched 100 is not.
    const u32 room = *len;
    const u32 rc = CallFamily(record.funList.ObjectRead, SlotOf(app), AppOf(app), objectId, buf, len);
    // A length the family hands out, as the object's size or as the bytes read, above any object the token holds
    // is bad card data whatever the result: a caller would size a room by it.
    if (*len != room && !TokenObjectLengthFits(*len)) {
      *len = room;
      return kTokenBadCardData;
    }
    return rc;
  });
}

QE_API u32 SlotObjectWrite(u32 app, u32 objectId, const u8 *data, u32 len) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (data == nullptr || len == 0) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.ObjectWrite, SlotOf(app), AppOf(app), objectId, data, len);
  });
}

QE_API u32 SlotObjectList(u32 app, u32 objectClass, u32 *ids, u32 *count) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (count == nullptr) return SLOT_ERR_INVALID_ARG;
    u32 list[kObjectListRoom];
    u32 n = kObjectListRoom;
    if (u32 rc = CallFamily(record.funList.ObjectList, SlotOf(app), AppOf(app), objectClass, +list, &n); rc != 0)
      return rc;
    if (n > kObjectListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnCount(list, n, ids, count, sizeof(u32));
  });
}

QE_API u32 SlotObjectFilter(u32 app, u32 objectClass, u32 *ids, u32 *count) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // No local list stands between: ids and count go straight to the family. A null ids is
    // therefore refused, where SlotObjectList leaves it to QeGetReturnCount.
    if (ids == nullptr || count == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.ObjectFilter, SlotOf(app), AppOf(app), objectClass, ids, count);
  });
}

QE_API u32 SlotObjectCreate(u32 app, u32 objectClass, u32 size, u32 *objectId) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // Lets through 0 to 4, 0x8000 and 0x8004. The last two are also the classes
    // SlotObjectParseHandle forms from bit 16.
    if (objectClass >= 5 && objectClass != 0x8000 && objectClass != 0x8004) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.ObjectCreate, SlotOf(app), AppOf(app), objectClass, size, objectId);
  });
}

QE_API u32 SlotObjectDelete(u32 app, u32 objectId) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.ObjectDelete, SlotOf(app), AppOf(app), objectId);
  });
}

QE_API u32 SlotObjectGetKeyPairId(u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId, u32 *certId) {
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    // Whether keySpec 0 is allowed depends on the token type in the record, so this test needs the
    // record the transaction supplies.
    if (keySpec != 1 && keySpec != 2 && !(keySpec == 0 && record.tokenType == TOKEN_TYPE_GM)) return SLOT_ERR_INVALID_ARG;
    // Locals take the three ids, so the caller's variables stay unchanged on failure and any of
    // the outputs may be null.
    u32 a = 0, b = 0, c = 0;
    if (u32 rc = CallFamily(record.funList.ObjectGetKeyPairId, SlotOf(cnt), AppOf(cnt), CntOf(cnt), keySpec, &a, &b, &c);
        rc != 0)
      return rc;
    if (publicId != nullptr) *publicId = a;
    if (privateId != nullptr) *privateId = b;
    if (certId != nullptr) *certId = c;
    return 0u;
  });
}

QE_API u32 SlotObjectGetCntHandle(u32 app, u32 objectId, u32 *cnt, u32 *keySpec) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    u32 index = 0, spec = 0;
    if (u32 rc = CallFamily(record.funList.ObjectGetCntIndex, SlotOf(app), AppOf(app), objectId, &index, &spec); rc != 0)
      return rc;
    // The shift binds tighter than the OR: app 0x0203 with index 5 gives 0x00050203.
    if (cnt != nullptr) *cnt = (app & 0xFFFF) | index << 16;
    if (keySpec != nullptr) *keySpec = spec;
    return 0u;
  });
}

// Computed from the arguments, with no call to the family. App 0x0203 and id 0x12 give 0x90200012:
// 9 in the top four bits, the application byte in bits 20 to 27. The slot byte is dropped, so
// parsing needs the slot again. objectId is not masked and has to stay below 0x100000 to leave the
// application byte intact.
QE_API u32 SlotObjectGetHandle(u32 app, u32 objectClass, u32 objectId, u32 *object) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    if (object == nullptr) return SLOT_ERR_INVALID_ARG;
    if (record.tokenType != TOKEN_TYPE_GM) return SLOT_ERR_NOT_SUPPORTED;
    if (objectClass != 0x80000001) return SLOT_ERR_INVALID_ARG;
    *object = 0x90000000u | ((app << 12) & 0x0FF00000u) | objectId;
    return 0u;
  });
}

QE_API u32 SlotObjectParseHandle(u32 slot, u32 object, u32 *objectClass, u32 *objectId, u32 *app) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (record.tokenType != TOKEN_TYPE_GM) return SLOT_ERR_NOT_SUPPORTED;
    const u32 k = object >> 28;
    u32 cls = k, id = object;
    if ((object & 0x80000000u) != 0) {
      // With the top bit set, the only form accepted is the one SlotObjectGetHandle builds, which
      // has 9 in the top four bits.
      if (k != 9) return SLOT_ERR_INVALID_ARG;
      cls = 0x80000001u;
      id = object & 0x0FFFFFFFu;
    } else if ((k == 0 || k == 4) && (object & 0x10000u) != 0) {
      // Bit 16 raises class 0 to 0x8000 and class 4 to 0x8004, so 0x40010000 has class 0x8004; its
      // id stays the whole value.
      cls += 0x8000;
    }
    if (objectClass != nullptr) *objectClass = cls;
    if (objectId != nullptr) *objectId = id;
    // Moves bits 20 to 27 back to bits 8 to 15 and adds the slot: 0x90200012 on slot 3 gives
    // 0x0203.
    if (app != nullptr) *app = slot | ((object >> 12) & 0xFF00u);
    return 0u;
  });
}
