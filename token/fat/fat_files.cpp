// User files of the Fat token: files of the allocation table outside the ids of data objects, container
// objects and the token's internal files. A handle is the file id with bit 31 set for the second region.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_files_internal.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_files.h"
#include "token/funclist/container_info.h"

using namespace qe::fat;

namespace {

constexpr u32 kRegion2Bit = 0x80000000u;
constexpr u16 kInfoFile = 0xF001, kContainerFile = 0xF002;
constexpr u32 kNmbqProduct = 0x4E4D4251;  // "NMBQ" read big-endian
constexpr u32 kMaxUserName = 32;
constexpr u32 kListRoom = 512;
constexpr u32 kRightsType1 = 255, kRightsType2 = 17;
constexpr u32 kErrNameExists = 0xE060310C;
constexpr u32 kErrBadEntry = 0xE0603103, kErrNoRoom = 0xE060310B;

bool IsUserId(const BlkFatInfoTag *ctx, u32 id) {
  if (id == 0) return false;
  if ((id >= 0x0001 && id <= 0x1FFF) || (id >= 0x3000 && id <= 0x4FFF) || (id >= 0x8000 && id <= 0xEFFF))
    return true;
  // The internal files are open to the file operations only on the one customer's product with card OS 1.
  return (id == kInfoFile || id == kContainerFile) && ctx->productCode == kNmbqProduct && ctx->version >> 8 == 1;
}

u32 HandleOf(u16 id, u32 type) { return id | (type == 2 ? kRegion2Bit : 0); }

// The file id and type of a handle; 0xE0603005 for a handle that names no user file.
u32 FromHandle(const BlkFatInfoTag *ctx, u32 handle, u16 *id, u32 *type) {
  if ((handle & 0x7FFF0000u) != 0 || !IsUserId(ctx, handle & 0xFFFF)) return FAT_ERR_APP;
  *id = static_cast<u16>(handle & 0xFFFF);
  *type = (handle & kRegion2Bit) != 0 ? 2 : 1;
  return 0;
}

// Makes the handle's file current; its cached directory entry in *entry.
u32 SelectHandle(BlkFatInfoTag *ctx, u32 handle, u8 **entry, u16 *idOut = nullptr) {
  u16 id = 0;
  u32 type = 0;
  if (u32 rc = FromHandle(ctx, handle, &id, &type); rc != 0) return rc;
  if (idOut != nullptr) *idOut = id;
  return fatFileFind(ctx, id, type, nullptr, entry);
}

// The directory entry of a user file whose name the caller asks for: required is the caller's output (NULL:
// 0xE0603004); a name longer than a user file name may be answers tooLong.
u32 NamedEntry(u32 slot, u32 app, u32 handle, const void *required, u32 tooLong, u8 **entry) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (required == nullptr) return FAT_ERR_PARAM;
  if (u32 rc = SelectHandle(ctx, handle, entry); rc != 0) return rc;
  return (*entry)[15] > kMaxUserName ? tooLong : 0u;
}

// The size of a file's entry; a size above any object the token holds is a damaged entry, not a request for
// that much memory further up.
u32 EntrySize(const u8 *entry, u32 *size) {
  std::memcpy(size, entry + 4, 4);
  return TokenObjectLengthFits(*size) ? 0u : FAT_ERR_CHAIN;
}

}  // namespace

QE_API u32 FatFileCreate(u32 slot, const void *attributes, u32 *handle) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (attributes == nullptr) return FAT_ERR_PARAM;
  BlkFatFileAttrTag attr;
  std::memcpy(&attr, attributes, sizeof attr);
  if (attr.fileId > 0xFFFF || !IsUserId(ctx, attr.fileId) || (attr.type != 1 && attr.type != 2)) return FAT_ERR_PARAM;
  const u16 id = static_cast<u16>(attr.fileId);
  if (u32 rc = fatFileCreate(ctx, id, attr.size, attr.type, nullptr); rc != 0) return rc;
  if (handle != nullptr) *handle = HandleOf(id, attr.type);
  return 0;
}

QE_API u32 FatFileDelete(u32 slot, u32 app, u32 handle) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  u16 id = 0;
  u32 type = 0;
  if (u32 rc = FromHandle(ctx, handle, &id, &type); rc != 0) return rc;
  return fatFileDelete(ctx, id, type);
}

QE_API u32 FatFileFind(u32 slot, u32 fileId, u32 *handle) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  const u16 id = static_cast<u16>(fileId & 0xFFFF);
  if (!IsUserId(ctx, id)) return FAT_ERR_PARAM;
  for (u32 type : {1u, 2u}) {
    u32 rc = fatFileFind(ctx, id, type, nullptr, nullptr);
    if (rc == FAT_ERR_NOT_FOUND) continue;
    if (rc == 0 && handle != nullptr) *handle = HandleOf(id, type);
    return rc;
  }
  return FAT_ERR_NOT_FOUND;
}

QE_API u32 FatFileFindEx(u32 slot, u32 app, const char *name, u32 *handle) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (name == nullptr || handle == nullptr) return FAT_ERR_PARAM;
  for (u32 type : {1u, 2u}) {
    u8 *entry = nullptr;
    u32 rc = fatFileFind(ctx, 0, type, name, &entry);
    if (rc == FAT_ERR_NOT_FOUND) continue;
    if (rc != 0) return rc;
    const u16 id = static_cast<u16>(entry[8] | entry[9] << 8);
    if (!IsUserId(ctx, id)) return *handle = 0, FAT_ERR_PARAM;
    *handle = HandleOf(id, type);
    return 0;
  }
  return FAT_ERR_NOT_FOUND;
}

QE_API u32 FatFileGetAttr(u32 slot, u32 handle, void *attributes) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (attributes == nullptr) return FAT_ERR_PARAM;
  u8 *entry = nullptr;
  u16 id = 0;
  if (u32 rc = SelectHandle(ctx, handle, &entry, &id); rc != 0) return rc;
  u32 size = 0;
  if (u32 rc = EntrySize(entry, &size); rc != 0) return rc;
  const BlkFatFileAttrTag attr{(handle & kRegion2Bit) != 0 ? 2u : 1u, size, id};
  std::memcpy(attributes, &attr, sizeof attr);
  return 0;
}

QE_API u32 FatFileGetAttrEx(u32 slot, u32 app, u32 handle, u8 attributes[176]) {
  u8 *entry = nullptr;
  if (u32 rc = NamedEntry(slot, app, handle, attributes, QE_ERR_BUFFER_TOO_SMALL, &entry); rc != 0) return rc;
  u32 size = 0;
  if (u32 rc = EntrySize(entry, &size); rc != 0) return rc;
  const u32 nameLen = entry[15];
  u8 out[kFatFileAttrExSize] = {};
  std::memcpy(out, entry + kFatEntrySize, nameLen);
  const bool second = (handle & kRegion2Bit) != 0;
  const u32 words[4] = {0, size, second ? kRightsType2 : kRightsType1, second ? kRightsType2 : kRightsType1};
  std::memcpy(out + 32, words, sizeof words);
  std::memcpy(attributes, out, sizeof out);
  return 0;
}

QE_API u32 FatFileRead(u32 slot, u32 app, u32 handle, u8 *out, u32 offset, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (out == nullptr && len != 0) return FAT_ERR_PARAM;
  if (u32 rc = SelectHandle(ctx, handle, nullptr); rc != 0) return rc;
  return fatFileRead(ctx, offset, len, out);
}

QE_API u32 FatFileWrite(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (data == nullptr && len != 0) return FAT_ERR_PARAM;
  u16 id = 0;
  if (u32 rc = SelectHandle(ctx, handle, nullptr, &id); rc != 0) return rc;
  // Writing an internal file drops its shared cache first, so no process keeps a stale copy.
  if (id == kInfoFile) DropSharedCache(ctx, shm::kCacheInfoFile);
  if (id == kContainerFile) DropSharedCache(ctx, shm::kCacheContainers);
  return fatFileWrite(ctx, offset, len, data);
}

QE_API u32 FatFileCreateViaName(u32 slot, const char *name, u32 size, u32 type, u32 *handle) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (name == nullptr || (type != 1 && type != 2)) return FAT_ERR_PARAM;
  u32 rc = fatFileFind(ctx, 0, type, name, nullptr);
  if (rc == 0) return kErrNameExists;
  if (rc != FAT_ERR_NOT_FOUND) return rc;
  u16 id = 0;
  if ((rc = fatGetUserFileFreeId(ctx, type, &id)) != 0) return rc;
  if ((rc = fatFileCreate(ctx, id, size, type, name)) != 0) return rc;
  if (handle != nullptr) *handle = HandleOf(id, type);
  return 0;
}

QE_API u32 FatFileCreateViaNameEx(u32 slot, u32 app, const char *name, u32 size, u32 readRights, u32 writeRights,
                                  u32 *handle) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  const bool open = readRights == kRightsType1 && writeRights == kRightsType1;
  const bool unguarded = (readRights & 0x11) == 0 && (writeRights & 0x11) == 0;
  return FatFileCreateViaName(slot, name, size, open || unguarded ? 1 : 2, handle);
}

QE_API u32 FatFileEnum(u32 slot, u32 type, u32 *handles, u32 *count) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (type != 1 && type != 2) return FAT_ERR_PARAM;
  if (count == nullptr) return FAT_ERR_PARAM;
  u16 ids[kListRoom];
  u32 n = 0;
  if (u32 rc = fatFileEnum(ctx, type, 0, ids, &n); rc != 0) return rc;
  std::vector<u32> found;
  for (u32 i = 0; i < n; ++i)
    if (IsUserId(ctx, ids[i])) found.push_back(HandleOf(ids[i], type));
  return QeGetReturnCount(found.data(), static_cast<u32>(found.size()), handles, count, 4);
}

QE_API u32 FatFileEnumName(u32 slot, u32 app, char *names, u32 *len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (len == nullptr) return FAT_ERR_PARAM;
  // The list ends with an extra zero, as every multi-string list of the family does: a reader that walks
  // to the double zero stops inside the data.
  std::vector<char> list;
  for (u32 type : {1u, 2u}) {
    std::vector<BlkFatEnumTag> records(kListRoom);
    u32 n = 0;
    if (u32 rc = fatFileEnumInfo(ctx, type, 0, records.data(), &n); rc != 0) return rc;
    for (u32 i = 0; i < n; ++i) {
      BlkFatEnumTag r;
      std::memcpy(&r, &records[i], sizeof r);
      if (!IsUserId(ctx, r.fid)) continue;
      if (r.nameLen > kMaxUserName || (r.nameLen != 0 && r.name == nullptr)) return kErrBadEntry;
      if (r.nameLen == 0) continue;
      list.insert(list.end(), reinterpret_cast<const char *>(r.name), reinterpret_cast<const char *>(r.name) + r.nameLen);
      list.push_back('\0');
    }
  }
  list.push_back('\0');
  const u32 needed = static_cast<u32>(list.size());
  if (names == nullptr) return *len = needed, 0u;
  if (*len < needed) return *len = needed, kErrNoRoom;
  std::memcpy(names, list.data(), needed);
  *len = needed;
  return 0;
}

QE_API u32 FatFileGetName(u32 slot, u32 app, u32 handle, char *name, u32 *len) {
  u8 *entry = nullptr;
  if (u32 rc = NamedEntry(slot, app, handle, len, QE_ERR_GENERAL, &entry); rc != 0) return rc;
  return QeGetReturnData(entry + kFatEntrySize, entry[15], name, len);
}
