// Files of a GM application: found on the card by name, handed to the slot layer as random handles that
// live in this process, read and written in pieces the card's command size allows. Names that begin with
// "QEOBJ" are the object store's (gm_objects.cpp) and are not reachable through the file operations.
#include "token/gm/gm_files.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_list_items.h"
#include "token/gm/gm_nodes.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_target.h"

using namespace qe::gm;

namespace {

// A name has at most 32 characters, with no room counted for a closing zero; records of exactly 32
// are therefore read with a bounded length and not as plain C strings.
constexpr u32 kNameWidth = 32;
constexpr u32 kWriteOverhead = 41;  // the write command's own fields next to a piece of data
constexpr u32 kEventContainers = 0x10;
constexpr u32 kNoSuchFiles = 0xE0616A94;

// Scanning stops at 33, one past the longest name allowed, so a result of 33 means "too long".
// Callers that copy into a 32-byte field reject or clamp that value first.
u32 NameLen(const char *name) { return static_cast<u32>(strnlen(name, kNameWidth + 1)); }

// The key leaves the file name empty and is filled with handle and application name, the
// counterpart of the key in GMFileFindEx. The result is null when the application has no such
// handle, which the callers report as QE_ERR_NOT_FOUND.
BlkGMFileNodeTag *ByHandle(const AppTarget &t, u32 handle) {
  BlkGMFileNodeTag key{};
  key.handle = handle;
  std::memcpy(key.appName, t.record->name, sizeof key.appName);
  return FindItem<BlkGMFileNodeTag>(t.ctx->fileHandles, &key, GMFileCmpNode);
}

// The application name is not compared, so a handle is unique over the whole list. That matters
// because NewHandle keeps only eight bits of the application index, and indexes 256 apart share a
// prefix.
bool HandleTaken(const AppTarget &t, u32 handle) {
  for (void *item = nullptr; QeListGetNext(t.ctx->fileHandles, item, &item) == 0 && item != nullptr;)
    if (static_cast<BlkGMFileNodeTag *>(item)->handle == handle) return true;
  return false;
}

// (application index << 20) with a random non-zero 16-bit value no handle of the list carries.
u32 NewHandle(const AppTarget &t, u32 *handle) {
  // The bound keeps a nearly full range from looping forever. Draws can repeat, so GM_ERR_NO_ROOM
  // means that no free value came up, not that each one is taken.
  for (u32 draw = 0; draw < 0xFFFF; ++draw) {
    u32 r = 0;
    if (u32 rc = QeGetRand(reinterpret_cast<u8 *>(&r), sizeof r); rc != 0) return rc;
    // Without this, application index 0 could yield the handle 0.
    if ((r & 0xFFFF) == 0) continue;
    // For application 3 and r = 0x9ABC1234 the handle is 0x00300000 | 0x1234 = 0x00301234; bits 16
    // to 19 stay zero.
    const u32 h = ((t.app << 20) & 0x0FF00000u) | (r & 0xFFFF);
    if (!HandleTaken(t, h)) return *handle = h, 0u;
  }
  return GM_ERR_NO_ROOM;
}

// A new item from a name and its card information; inserted at the head of the list.
u32 AddFile(const AppTarget &t, const char *name, u32 size, u32 readRights, u32 writeRights, u32 *handle) {
  // The zeroed item pads a short name with zeros, so names in keys built the same way compare
  // equal over the full field.
  BlkGMFileNodeTag item{};
  std::memcpy(item.name, name, std::min<u32>(NameLen(name), kNameWidth));
  std::memcpy(item.appName, t.record->name, sizeof item.appName);
  item.size = size, item.readRights = readRights, item.writeRights = writeRights;
  if (u32 rc = NewHandle(t, &item.handle); rc != 0) return rc;
  // The caller's handle is set only after the list has taken the item, so a failure here leaves it
  // untouched.
  if (u32 rc = QeListAdd(t.ctx->fileHandles, &item); rc != 0) return rc;
  *handle = item.handle;
  return 0;
}

}  // namespace

namespace qe::gm {

bool IsObjectName(const char *name) { return std::strncmp(name, "QEOBJ", 5) == 0; }

u32 AppEnumFileName(const AppTarget &t, u32 mode, char *out, u32 *len) {
  std::vector<u8> names(kFileNameListRoom);
  u32 n = kFileNameListRoom;
  if (u32 rc = GMCosFileEnum(t.slot, t.AppId(), names.data(), &n); rc != 0) {
    // An application without files is a success with length 0 and out untouched. When files exist
    // but none fits the mode, the result is instead the closing empty string, length 1.
    if (rc != kNoSuchFiles) return rc;
    return *len = 0, 0u;
  }
  std::vector<char> list;
  for (u32 at = 0; at < n && names[at] != 0;) {
    const char *name = reinterpret_cast<const char *>(names.data() + at);
    // The bound n - at stops a last name that lacks its zero at the end of the card's data; at
    // then moves past n and the loop ends.
    const u32 l = static_cast<u32>(strnlen(name, n - at));
    // Each name is kept when its kind agrees with the mode. From "A" and "QEOBJ1", mode 0 builds
    // "A", 0, 0 (length 3) and mode 1 builds "QEOBJ1", 0, 0 (length 8).
    if (IsObjectName(name) == (mode == 1)) list.insert(list.end(), name, name + l), list.push_back(0);
    at += l + 1;
  }
  list.push_back(0);
  return QeGetReturnData(list.data(), static_cast<u32>(list.size()), out, len);
}

u32 ReadInPieces(const AppTarget &t, const char *name, u32 offset, u8 *out, u32 len) {
  if (len == 0) return 0;  // a read of length 0 would ask the card for the whole file
  if (u32 rc = RefreshTokenInfo(t.ctx); rc != 0) return rc;
  // The piece is the card's largest command: a card that reports none cannot be read in pieces.
  const u32 p = std::min<u32>(TokenInfo(t.ctx)->maxCommandData, 0xFFFF);
  if (p == 0) return GMCOS_ERR_ANSWER;
  // Clearing first means that after a failure the part not reached holds zeros and not old memory;
  // pieces read before the failure stay in the buffer.
  std::memset(out, 0, len);
  const u32 nameLen = NameLen(name);
  for (u32 done = 0; done < len;) {
    // With p = 1000 and len = 2500 the reads are 1000, 1000 and 500 bytes at offset, offset + 1000
    // and offset + 2000.
    const u32 n = std::min(p, len - done);
    u32 got = n;
    if (u32 rc = GMCosFileRead(t.slot, t.AppId(), name, nameLen, offset + done, n, out + done, &got); rc != 0)
      return rc;
    // Fewer bytes than asked would leave zeros in the caller's buffer as if they were the file's.
    if (got != n) return GM_ERR_SHORT_READ;
    done += n;
  }
  return 0;
}

// Pieces the card has accepted are not undone when a later one fails, so an error can leave the
// file partly written.
u32 WriteInPieces(const AppTarget &t, const char *name, u32 offset, const u8 *data, u32 len) {
  if (u32 rc = RefreshTokenInfo(t.ctx); rc != 0) return rc;
  const u32 m = TokenInfo(t.ctx)->maxCommandData;
  // A command must carry at least one byte of data next to its own fields.
  if (m <= kWriteOverhead) return GMCOS_ERR_ANSWER;
  // A largest command of 1024 leaves 1024 - 41 = 983 bytes of data, so 2000 bytes go out as 983,
  // 983 and 34. The check above keeps this subtraction from wrapping.
  const u32 p = std::min<u32>(m - kWriteOverhead, 0xFFFF);
  const u32 nameLen = NameLen(name);
  u32 done = 0;
  // The body runs at least once, so a length of 0 still sends one empty write to the card, where
  // ReadInPieces returns without a command.
  do {
    const u32 n = std::min(p, len - done);
    if (u32 rc = GMCosFileWrite(t.slot, t.AppId(), name, nameLen, offset + done, data + done, n); rc != 0) return rc;
    done += n;
  } while (done < len);
  return 0;
}

}  // namespace qe::gm

QE_API u32 GMFileFindEx(u32 slot, u32 app, const char *name, u32 *handle) {
  if (name == nullptr || handle == nullptr) return GM_ERR_PARAM;
  if (NameLen(name) >= 5 && IsObjectName(name)) return GM_ERR_NO_KEY;
  if (NameLen(name) > kNameWidth) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  BlkGMFileNodeTag key{};
  std::memcpy(key.name, name, NameLen(name));
  // NewHandle gives nothing above 0x0FF0FFFF, so this value cannot match a listed file by its
  // handle.
  key.handle = 0xFFFFFFFF;
  std::memcpy(key.appName, t.record->name, sizeof key.appName);
  // A file already listed keeps its handle, so finding it twice gives the same value and skips the
  // query for its card information.
  if (BlkGMFileNodeTag *found = FindItem<BlkGMFileNodeTag>(t.ctx->fileHandles, &key, GMFileCmpNode)) {
    *handle = found->handle;
    return 0;
  }
  u8 info[44];
  if (u32 rc = GMCosFileGetInfo(slot, t.AppId(), name, NameLen(name), info); rc != 0) return rc;
  // Size, read rights and write rights fill the last 12 of the 44 bytes, from offset 32.
  u32 words[3];
  std::memcpy(words, info + 32, sizeof words);
  return AddFile(t, name, words[0], words[1], words[2], handle);
}

QE_API u32 GMFileCreateViaNameEx(u32 slot, u32 app, const char *name, u32 size, u32 readRights, u32 writeRights,
                                 u32 *handle) {
  if (name == nullptr || handle == nullptr || IsObjectName(name)) return GM_ERR_PARAM;
  if (NameLen(name) == 0 || NameLen(name) > kNameWidth) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  if (u32 rc = GMCosFileCreate(slot, t.AppId(), t.record->openExtended, name, size, readRights, writeRights); rc != 0)
    return rc;
  // The file is on the card by now, so an error from AddFile does not mean it was not created;
  // GMFileFindEx can still give it a handle.
  const u32 rc = AddFile(t, name, size, readRights, writeRights, handle);
  // This runs whatever AddFile returned, because the card has already changed and the held token
  // information may be out of date.
  InvalidateTokenInfo(t.ctx);
  return rc;
}

QE_API u32 GMFileDelete(u32 slot, u32 app, u32 handle) {
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  BlkGMFileNodeTag *item = ByHandle(t, handle);
  if (item == nullptr) return QE_ERR_NOT_FOUND;
  const u32 rc = GMCosFileDelete(slot, t.AppId(), item->name, NameLen(item->name));
  if (rc == 0) {
    // The key is a copy, so that it does not point into the item DeleteItem is removing.
    BlkGMFileNodeTag key = *item;
    DeleteItem(t.ctx->fileHandles, &key, GMFileCmpNode);
  }
  InvalidateTokenInfo(t.ctx);
  gmSetEvent(t.ctx, kEventContainers);
  return rc;
}

QE_API u32 GMFileGetAttrEx(u32 slot, u32 app, u32 handle, u8 attributes[176]) {
  if (attributes == nullptr) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const BlkGMFileNodeTag *item = ByHandle(t, handle);
  if (item == nullptr) return QE_ERR_NOT_FOUND;
  std::memset(attributes, 0, 176);
  std::memcpy(attributes, item->name, std::min<u32>(NameLen(item->name), kNameWidth));
  // These are the values recorded when the handle was made; the card is not asked about the file
  // again. They go to bytes 36 to 47, and since bytes 32 to 35 stay zero, even a 32-character name
  // is terminated.
  const u32 words[3] = {item->size, item->readRights, item->writeRights};
  std::memcpy(attributes + 36, words, sizeof words);
  return 0;
}

QE_API u32 GMFileGetName(u32 slot, u32 app, u32 handle, char *out, u32 *len) {
  if (len == nullptr) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const BlkGMFileNodeTag *item = ByHandle(t, handle);
  if (item == nullptr) return QE_ERR_NOT_FOUND;
  // The length covers the characters alone, without a closing zero, unlike the list from
  // AppEnumFileName, whose zeros are part of the data.
  return QeGetReturnData(item->name, std::min<u32>(NameLen(item->name), kNameWidth), out, len);
}

QE_API u32 GMFileRead(u32 slot, u32 app, u32 handle, u8 *out, u32 offset, u32 len) {
  // A null buffer is accepted for length 0, because ReadInPieces then returns before it touches
  // the buffer; the application and handle are still checked.
  if (out == nullptr && len != 0) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const BlkGMFileNodeTag *item = ByHandle(t, handle);
  if (item == nullptr) return QE_ERR_NOT_FOUND;
  return ReadInPieces(t, item->name, offset, out, len);
}

QE_API u32 GMFileWrite(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 len) {
  if (data == nullptr && len != 0) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const BlkGMFileNodeTag *item = ByHandle(t, handle);
  if (item == nullptr) return QE_ERR_NOT_FOUND;
  return WriteInPieces(t, item->name, offset, data, len);
}

QE_API u32 GMFileEnumName(u32 slot, u32 app, char *names, u32 *len) {
  if (len == nullptr) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  return AppEnumFileName(t, 0, names, len);
}
