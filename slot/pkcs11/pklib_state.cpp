#include "slot/pkcs11/pklib_state.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/runtime/size_query.h"
#include "slot/lib/slot_hooks.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/xslot/xslot.h"

namespace qe::pkcs11 {

namespace {

// The application-information answer is read into a room larger than any family's record.
constexpr size_t kAppInfoRoom = 1024;

void *NewFileNode(void *item) {
  auto *copy = new (std::nothrow) BlkPklibNonCntObjNodeTag;
  if (copy != nullptr) *copy = *static_cast<BlkPklibNonCntObjNodeTag *>(item);
  return copy;
}
void FreeFileNode(void *item) { delete static_cast<BlkPklibNonCntObjNodeTag *>(item); }
// A search key with a handle matches that handle; without one, the same file of the same application of
// the same token (media id, application handle and file id).
int CompareFileNode(void *stored, void *key) {
  const auto *a = static_cast<const BlkPklibNonCntObjNodeTag *>(stored);
  const auto *b = static_cast<const BlkPklibNonCntObjNodeTag *>(key);
  if (b->handle != 0) return a->handle == b->handle ? 0 : 1;
  const bool same = a->mediaIdLen == b->mediaIdLen && std::memcmp(a->mediaId, b->mediaId, a->mediaIdLen) == 0 &&
                    a->hApp == b->hApp && a->fileId == b->fileId;
  return same ? 0 : 1;
}

}  // namespace

PklibState &State() {
  static PklibState state;
  return state;
}

u32 EnsureFileRegistry() {
  PklibState &state = State();
  std::lock_guard lock(state.mutex);
  if (state.fileRegistry != nullptr) return 0;
  return QeListInit(&state.fileRegistry, NewFileNode, FreeFileNode, CompareFileNode);
}

SlotLockScope::SlotLockScope(u32 slot) : slot_(slot), result_(XSlotLock(slot)) {}
SlotLockScope::~SlotLockScope() {
  if (result_ == 0) XSlotUnlock(slot_);
}

u32 ReadTokenInfo(u32 slot, BlkTokenInfoTag *info) {
  *info = BlkTokenInfoTag{};
  info->size = kTokenInfoSizeV2;
  info->version = 2;
  return XSlotGetTokenInfo(slot, info);
}

u32 ReadTokenType(u32 slot, u32 *tokenType) {
  BlkTokenInfoTag info;
  if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
  *tokenType = info.tokenType;
  return 0;
}

u32 GetPlatformRecord(const BlkPlatParamTag **record) {
  *record = nullptr;
  auto get = qe::slot::CommonHooks().GetProductConfigCfg;
  if (get == nullptr) return kRvNoHook;
  void *p = nullptr;
  if (u32 rc = get(&p); rc != 0) return rc;
  if (p == nullptr) return kRvGeneralError;
  *record = static_cast<const BlkPlatParamTag *>(p);
  return 0;
}

void PadField(char *field, size_t width, const char *text, size_t textLength) {
  if (textLength > width) {
    std::memset(field, 0, width);
    return;
  }
  std::memset(field, ' ', width);
  if (textLength != 0) std::memcpy(field, text, textLength);
}

namespace {

// The serial text of the token information as the cache keys it: at most 51 bytes, zero-filled.
void SerialKey(const BlkTokenInfoTag &info, char (&serial)[kSerialRoom]) {
  std::memset(serial, 0, sizeof serial);
  const u32 n = std::min<u32>({info.serialLen, static_cast<u32>(sizeof info.serial), kSerialRoom});
  std::memcpy(serial, info.serial, n);
}

bool SameKey(const BlkPklibAppNodeTag &a, const BlkPklibAppNodeTag &b) {
  return std::memcmp(a.serial, b.serial, sizeof a.serial) == 0 && std::strcmp(a.appName, b.appName) == 0;
}

void *NewAppNode(void *item) {
  auto *copy = new (std::nothrow) BlkPklibAppNodeTag;
  if (copy != nullptr) *copy = *static_cast<BlkPklibAppNodeTag *>(item);
  return copy;
}
void FreeAppNode(void *item) { delete static_cast<BlkPklibAppNodeTag *>(item); }
int CompareAppNode(void *stored, void *key) {
  return SameKey(*static_cast<BlkPklibAppNodeTag *>(stored), *static_cast<BlkPklibAppNodeTag *>(key)) ? 0 : 1;
}

std::optional<BlkPklibAppNodeTag> CachedApp(const BlkPklibAppNodeTag &key) {
  PklibState &state = State();
  std::lock_guard lock(state.mutex);
  void *found = nullptr;
  if (state.appCache == nullptr || QeListFind(state.appCache, const_cast<BlkPklibAppNodeTag *>(&key), &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  return *static_cast<BlkPklibAppNodeTag *>(found);
}

// Adds the entry, or replaces the one with the same serial and name.
u32 StoreApp(BlkPklibAppNodeTag entry) {
  PklibState &state = State();
  std::lock_guard lock(state.mutex);
  if (state.appCache == nullptr) {
    if (u32 rc = QeListInit(&state.appCache, NewAppNode, FreeAppNode, CompareAppNode); rc != 0) return rc;
  }
  return QeListUpdate(state.appCache, &entry);
}

// The cached application still is the named application of this token in this slot: the handle carries
// the slot, and the application answers with the cached name.
bool StillOpen(const BlkPklibAppNodeTag &entry, u32 slot) {
  if (entry.slot != slot || entry.hApp == 0) return false;
  alignas(8) char info[kAppInfoRoom] = {};
  if (XSlotAppGetInfo(entry.hApp, info) != 0) return false;
  return std::strncmp(info, entry.appName, kAppNameMax) == 0;
}

}  // namespace

u32 AssertAppOpen(u32 slot, const char *name, u32 *app) {
  if (app == nullptr) return kRvArgumentsBad;
  BlkTokenInfoTag info;
  if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
  if (info.tokenType == kTokenTypeFat) {
    *app = slot;
    return 0;
  }
  if (info.tokenType != kTokenTypeGm) return 0xE0603001;
  if (name == nullptr || name[0] == '\0') return kRvUserTypeInvalid;

  BlkPklibAppNodeTag key{};
  key.slot = slot;
  SerialKey(info, key.serial);
  std::strncpy(key.appName, name, kAppNameMax);
  const std::optional<BlkPklibAppNodeTag> cached = CachedApp(key);
  if (cached && StillOpen(*cached, slot)) {
    *app = cached->hApp;
    return 0;
  }
  // Not cached, or the cached handle went stale (closed behind the cache, or the token moved to another
  // slot): open the application on this slot and keep the new handle under the same key. A failed reopen
  // leaves the entry with handle 0.
  u32 opened = 0;
  if (u32 rc = XSlotAppOpen(slot, key.appName, &opened); rc != 0) {
    if (cached) StoreApp(key);
    return rc;
  }
  key.hApp = opened;
  if (u32 rc = StoreApp(key); rc != 0) return rc;
  *app = opened;
  return 0;
}

u32 pklibCheckUserType(u32 slot, u32 userType, u32 *pinType, char *name, u32 *nameLen) {
  u32 type = 0xFFFFFFFF;
  char appName[kAppNameMax + 1] = {};
  u32 rc = 0;
  if (auto hook = PkcsHooks().CheckUserType; hook != nullptr) {
    u32 room = sizeof appName;
    rc = hook(slot, userType, &type, appName, &room);
    appName[kAppNameMax] = '\0';
  } else if (userType == kCkuSo || userType == kCkuUser) {
    type = userType;
    u32 room = sizeof appName;
    rc = pkslotGetAppNameByPlatformParam(slot, appName, &room);
  } else {
    return kRvUserTypeInvalid;
  }
  if (type == 0xFFFFFFFF) return kRvUserTypeInvalid;
  if (rc != 0) return rc;
  if (pinType != nullptr) *pinType = type;
  if (name != nullptr && nameLen != nullptr)
    return QeGetReturnString(appName, static_cast<u32>(std::strlen(appName)), name, nameLen);
  return 0;
}

}  // namespace qe::pkcs11

using namespace qe::pkcs11;

QE_API u32 pkslotGetAppNameByPlatformParam(u32 slot, char *out, u32 *length) {
  if (auto hook = PkcsHooks().GetAppNameByPlatformParam; hook != nullptr) return hook(slot, out, length);
  if (length == nullptr) return kRvArgumentsBad;
  const BlkPlatParamTag *record = nullptr;
  if (u32 rc = GetPlatformRecord(&record); rc != 0) return rc;
  const u32 n = static_cast<u32>(strnlen(record->appName, sizeof record->appName));
  return QeGetReturnString(record->appName, n, out, length);
}

QE_API u32 pkslotGetAppNameByAttr(u32 slot, const u8 *list, u32 listLength, char *out, u32 *length) {
  if (auto hook = PkcsHooks().GetAppNameByAttr; hook != nullptr) return hook(slot, list, listLength, out, length);
  return pkslotGetAppNameByPlatformParam(slot, out, length);
}
