/*
 * Builds object handles and takes them apart again, and answers questions about what a container
 * holds. On one token type the slot layer's id is itself the handle and the slot layer parses it;
 * on the other the class sits in the top byte above a 24-bit id. File objects instead get handles
 * from a registry in the shared PklibState, used under its mutex, so a file handle can be parsed
 * only after MakeFileObjectHandle has registered it. The remaining functions read a container's
 * info block or derive file names from its name.
 */
#include "slot/pkcs11/pkcs_handles.h"

#include <cstring>
#include <string>

#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {
constexpr u32 kSlotErrInvalidArg = 0xE0603004;
constexpr u32 kIdMask = 0x00FFFFFF;
}  // namespace

// Only data and secret keys have a separate private class; for the other classes isPrivate has no
// effect.
QE_API u32 P11ObjClass2SlotObjClass(u32 objectClass, u32 isPrivate, u32 *slotClass) {
  u32 result;
  switch (objectClass) {
    case kCkoData: result = isPrivate ? kSlotClassPrivateData : kCkoData; break;
    case kCkoCertificate:
    case kCkoPublicKey:
    case kCkoPrivateKey:
    case kCkoFileObject: result = objectClass; break;
    case kCkoSecretKey: result = isPrivate ? kSlotClassPrivateSecretKey : kCkoSecretKey; break;
    default: return kRvNoConversion;
  }
  if (slotClass != nullptr) *slotClass = result;
  return 0;
}

QE_API u32 SlotObjClass2P11ObjClass(u32 slotClass, u32 *objectClass, u32 *isPrivate) {
  u32 result, secret = 0;
  if (slotClass <= kCkoSecretKey || slotClass == kCkoFileObject) {
    result = slotClass;
  } else if (slotClass == kSlotClassPrivateData || slotClass == kSlotClassPrivateSecretKey) {
    // The low byte of a private slot class must be the plain class, since it is all that is kept
    // here.
    result = slotClass & 0xFF;
    secret = 1;
  } else {
    return kRvNoConversion;
  }
  if (objectClass != nullptr) *objectClass = result;
  if (isPrivate != nullptr) *isPrivate = secret;
  return 0;
}

QE_API u32 MakeObjectHandle(u32, u32 tokenType, u32 id, u32, u32 objectClass) {
  // The class is not stored in the handle here; it only decides whether the id or 0xFFFFFFFF is
  // returned.
  if (tokenType == kTokenTypeGm) return objectClass < 256 ? id : 0xFFFFFFFF;
  if (tokenType == kTokenTypeFat) {
    // Class 2 with id 0x123 gives 0x02000123. Id bits above the lower 24 are dropped so they
    // cannot spill into the class.
    u32 handle = (id & kIdMask) | (objectClass << 24);
    // The shift keeps only the low byte of a class this large, so bit 31 marks that it was out of
    // range.
    if (objectClass >= 256) handle |= 0x80000000;
    return handle;
  }
  return id;
}

QE_API u32 MakeCntObjectHandle(u32 tokenType, u32 keySpec, u32 cnt, u32 kind, u32 *handle) {
  if (handle == nullptr) return kSlotErrInvalidArg;
  u32 publicId = 0, privateId = 0, certId = 0;
  // One call fetches all three ids; kind then picks one.
  if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &publicId, &privateId, &certId); rc != 0) return rc;
  u32 id;
  switch (kind) {
    case kItemCertificate: id = certId; break;
    case kItemPublicKey: id = publicId; break;
    case kItemPrivateKey: id = privateId; break;
    default: return kSlotErrInvalidArg;
  }
  if (tokenType == kTokenTypeGm) {
    *handle = id;
  } else if (tokenType == kTokenTypeFat) {
    *handle = (kind << 24) | (id & kIdMask);
  }
  return 0;
}

QE_API u32 MakeFileObjectHandle(u32 slot, u32 app, u32, u32 fileId, u32 *handle) {
  if (handle == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    BlkPklibNonCntObjNodeTag entry{};
    // The registry keeps 51 bytes of media id: a longer one fails here with the slot layer's short-buffer code.
    u32 n = kMediaIdMax;
    if (u32 rc = XSlotGetMediaId(slot, reinterpret_cast<u8 *>(entry.mediaId), &n); rc != 0) return rc;
    entry.mediaIdLen = n;
    entry.hApp = app;
    entry.fileId = fileId;
    if (u32 rc = EnsureFileRegistry(); rc != 0) return rc;
    PklibState &state = State();
    // Held from the search to the insertion, so two callers cannot both miss the same file and
    // register it twice.
    std::lock_guard lock(state.mutex);
    // A non-zero value coming in is a handle the caller already has: the registry is asked to
    // update that entry, and no new id is made.
    if (*handle != 0) {
      entry.handle = *handle;
      return QeListUpdate(state.fileRegistry, &entry);
    }
    void *found = nullptr;
    // The entry's handle is still 0 here, while ParseFileObjectHandle searches with only the
    // handle set, so the registry's comparison has to serve both kinds of search.
    if (QeListFind(state.fileRegistry, &entry, &found) == 0 && found != nullptr) {
      // A file already registered keeps its handle, so handles given out earlier stay usable.
      entry.handle = static_cast<BlkPklibNonCntObjNodeTag *>(found)->handle;
      if (u32 rc = QeListUpdate(state.fileRegistry, &entry); rc != 0) return rc;
    } else {
      u32 id = 0;
      if (u32 rc = QeListGenNewId(state.fileRegistry, &id); rc != 0) return rc;
      // The tag must give a top digit of 9, the only one ParseObjectClassFromHandle accepts when
      // bit 31 is set.
      entry.handle = kFileHandleTag | (id & kIdMask);
      if (u32 rc = QeListAddTail(state.fileRegistry, &entry); rc != 0) return rc;
    }
    *handle = entry.handle;
    return 0;
  });
}

QE_API u32 ParseObjectClassFromHandle(u32 slot, u32 tokenType, u32 handle, u32 *objectClass) {
  u32 result;
  // Tested before the token type, so file handles are recognised on every type. 0x90000001 is a
  // file object, 0xA0000001 is refused.
  if ((handle & 0x80000000) != 0) {
    if ((handle >> 28) != 9) return kRvFunctionFailed;
    result = kCkoFileObject;
  } else if (tokenType == kTokenTypeGm) {
    u32 slotClass = 0;
    if (u32 rc = XSlotObjectParseHandle(slot, handle, &slotClass, nullptr, nullptr); rc != 0) return rc;
    if (u32 rc = SlotObjClass2P11ObjClass(slotClass, &result, nullptr); rc != 0) return rc;
  } else if (tokenType == kTokenTypeFat) {
    // Bit 31 is clear here, so the class is at most 0x7F; 0x03000010 gives class 3.
    result = handle >> 24;
  } else {
    return kRvFunctionFailed;
  }
  if (objectClass != nullptr) *objectClass = result;
  return 0;
}

// Results are gathered in locals and handed out at the end, so a failure leaves the caller's
// variables unchanged. Each output may be null.
QE_API u32 ParseNonContainerObjectHandle(u32 slot, u32 tokenType, u32 handle, u32 *id, u32 *objectClass, u32 *app) {
  u32 parsedId, parsedClass, parsedApp;
  if (tokenType == kTokenTypeGm) {
    u32 slotClass = 0;
    if (u32 rc = XSlotObjectParseHandle(slot, handle, &slotClass, &parsedId, &parsedApp); rc != 0) return rc;
    if (u32 rc = SlotObjClass2P11ObjClass(slotClass, &parsedClass, nullptr); rc != 0) return rc;
  } else {
    // Every other token type is split this way, without asking the token: 0x02000123 gives class 2
    // and id 0x123. Such a handle carries no application, so the slot number stands in for it.
    parsedClass = handle >> 24;
    parsedId = handle & kIdMask;
    parsedApp = slot;
  }
  if (id != nullptr) *id = parsedId;
  if (objectClass != nullptr) *objectClass = parsedClass;
  if (app != nullptr) *app = parsedApp;
  return 0;
}

// Reads the token type itself, then splits the handle and looks up the container by id within the
// parsed application. Outputs are written only when all three steps succeed.
QE_API u32 ParseCntObjectHandle(u32 slot, u32 handle, u32 *keySpec, u32 *cnt, u32 *objectClass, u32 *app) {
  u32 tokenType = 0;
  if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
  u32 id = 0, parsedClass = 0, parsedApp = 0;
  if (u32 rc = ParseNonContainerObjectHandle(slot, tokenType, handle, &id, &parsedClass, &parsedApp); rc != 0)
    return rc;
  u32 parsedCnt = 0, parsedSpec = 0;
  if (u32 rc = XSlotObjectGetCntHandle(parsedApp, id, &parsedCnt, &parsedSpec); rc != 0) return rc;
  if (keySpec != nullptr) *keySpec = parsedSpec;
  if (cnt != nullptr) *cnt = parsedCnt;
  if (objectClass != nullptr) *objectClass = parsedClass;
  if (app != nullptr) *app = parsedApp;
  return 0;
}

QE_API u32 ParseFileObjectHandle(u32, u32, u32 handle, u32 *fileId, u32 *app) {
  PklibState &state = State();
  std::lock_guard lock(state.mutex);
  // No registry yet means no file handle has been given out, so none can match.
  if (state.fileRegistry == nullptr) return 0xE0600008;
  BlkPklibNonCntObjNodeTag key{};
  key.handle = handle;
  void *found = nullptr;
  // 0 is how MakeFileObjectHandle's callers say they have no handle yet, so it is refused without
  // a search.
  if (handle == 0) return 0xE0600008;
  if (u32 rc = QeListFind(state.fileRegistry, &key, &found); rc != 0) return rc;
  // The entry's fields are copied out while the lock is still held, so no caller keeps a pointer
  // to it.
  const auto *entry = static_cast<const BlkPklibNonCntObjNodeTag *>(found);
  if (fileId != nullptr) *fileId = entry->fileId;
  if (app != nullptr) *app = entry->hApp;
  return 0;
}

namespace {
// Any keySpec other than exchange selects the signature block; callers that must refuse unknown
// values check first, as GetContainerObjectFileState does.
const BlkCntAttrTag &Block(const BlkCntInfoTag &info, u32 keySpec) {
  return keySpec == kKeySpecExchange ? info.exchange : info.sign;
}
}  // namespace

QE_API u8 PkcsCheckCntObjExist(const BlkCntInfoTag *info, u32 keySpec, u32 kind) {
  if (info == nullptr) return 0;
  const BlkCntAttrTag &block = Block(*info, keySpec);
  u32 presentBit, stored;
  switch (kind) {
    case kItemCertificate: presentBit = 0x4; stored = block.certAttr; break;
    case kItemPublicKey: presentBit = 0x1; stored = block.publicAttr; break;
    case kItemPrivateKey: presentBit = 0x2; stored = block.privateAttr; break;
    default: return 0;
  }
  // Bit 0 reports the presence flag and bit 1 a non-zero stored attribute, independently. A
  // certificate with flag 0x4 set and certAttr 0 gives 1; with certAttr non-zero as well it gives
  // 3.
  return static_cast<u8>(((block.flags & presentBit) != 0 ? 1 : 0) | (stored != 0 ? 2 : 0));
}

// Both outputs are cleared first, so they read false after a refused keySpec. A null info or an
// unknown kind answers 0 with both false.
QE_API u32 GetContainerObjectFileState(const BlkCntInfoTag *info, u32 keySpec, u32 kind, bool *present, bool *stored) {
  if (present != nullptr) *present = false;
  if (stored != nullptr) *stored = false;
  if (keySpec != kKeySpecExchange && keySpec != kKeySpecSignature) return kRvFunctionFailed;
  const u8 state = PkcsCheckCntObjExist(info, keySpec, kind);
  if (present != nullptr) *present = (state & 1) != 0;
  if (stored != nullptr) *stored = (state & 2) != 0;
  return 0;
}

QE_API u32 GetContainerCertLen(const BlkCntInfoTag *info, u32 keySpec) {
  return info == nullptr ? 0 : Block(*info, keySpec).certLen;
}

namespace {
// *room is the buffer size going in and the name's length without the terminator coming out. "abc"
// with "Cert0" needs 9 bytes and reports 8; if the room is too small, *room stays as it was.
u32 SpecialName(const char *cntName, const char *suffix, char *out, u32 *room, bool zeroFirst) {
  if (cntName == nullptr || out == nullptr || room == nullptr) return kRvArgumentsBad;
  // Clears the whole buffer before the length check, so *room must be its true size, and a name
  // that does not fit leaves it zeroed.
  if (zeroFirst) std::memset(out, 0, *room);
  const std::string name = std::string(cntName) + suffix;
  if (name.size() + 1 > *room) return kRvBufferTooSmall;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *room = static_cast<u32>(name.size());
  return 0;
}
}  // namespace

QE_API u32 pkGetSpecialCertFileName(const char *cntName, u32, char *out, u32 *room) {
  return Boundary([&] { return SpecialName(cntName, "Cert0", out, room, true); });
}

// Unlike the certificate name, this one leaves the bytes behind the terminator as they were.
QE_API u32 pkGetSpecialCertAttrFileName(const char *cntName, u32, char *out, u32 *room) {
  return Boundary([&] { return SpecialName(cntName, "CertA0", out, room, false); });
}
