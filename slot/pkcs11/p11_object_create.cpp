// Creating and deleting objects: data objects and secret keys kept whole as on-card objects, the
// certificates and keys of a container's key pairs (placed by Pkcs hook 9), special certificates in two
// application files, and file objects. Deleting the last item of a container removes the container.
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "slot/lib/slot_files.h"
#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_key_attrs.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kNoContainer = 0xFFFFFFFF;
constexpr u32 kFileNameRoom = 32;
// The same value is passed for both rights arguments of a new file.
constexpr u32 kPrivateRights = 16, kPublicRights = 255;

// A data object or secret key: the whole list as one on-card object. An object whose content cannot be
// written is removed again, so a failed creation leaves nothing behind.
u32 CreateOnCardObject(u32 app, u32 tokenType, u32 slotClass, u32 handleClass, const u8 *list, u32 length,
                       u32 *handle) {
  // The object is created with exactly the list's length. slotClass and handleClass can differ:
  // private data is created under kSlotClassPrivateData, yet its handle says kCkoData.
  u32 id = 0;
  if (u32 rc = XSlotObjectCreate(app, slotClass, length, &id); rc != 0) return rc;
  // The result of the clean-up deletion is ignored so that the caller gets the write error, which
  // is the real cause.
  if (u32 rc = XSlotObjectWrite(app, id, list, length); rc != 0) {
    XSlotObjectDelete(app, id);
    return rc;
  }
  *handle = MakeObjectHandle(app, tokenType, id, 0, handleClass);
  return 0;
}

// A public-key object describes the key already in the container: the container must hold a public key, and
// one that the template names must be that key.
u32 CheckPublicKeyFits(u32 cnt, u32 keySpec, const u8 *list, u32 length) {
  bool present = false;
  SlotObjectExist(cnt, kItemPublicKey, keySpec, &present, nullptr);
  if (!present) return kRvKeyHandleInvalid;
  auto named = std::make_unique<BlkAsymKeyTag>();
  // A list from which no public key can be read is accepted without a comparison; only a key that
  // is named has to match.
  if (PkcsGetPubKeyFromAttr(list, length, named.get()) != 0) return 0;
  auto held = std::make_unique<BlkAsymKeyTag>();
  if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, held.get()); rc != 0) return rc;
  return ComparePubKey(named.get(), held.get()) == 0 ? 0u : kRvTemplateInconsistent;
}

// The hook chooses the container and key spec, and these decide where the item goes: a certificate
// with key spec 0 goes to application files, everything else into the container. The handle is
// built from the same values, so deletion can find the item again.
u32 CreateContainerItem(u32 slot, u32 app, u32 tokenType, u32 kind, const u8 *list, u32 length, u32 *handle) {
  const PFN_PkcsFindKeysetForCreateCntObj find = PkcsHooks().FindKeysetForCreateCntObj;
  if (find == nullptr) return kRvNoHook;
  u32 cnt = kNoContainer, keySpec = 0;
  if (u32 rc = find(slot, app, kind, list, length, &cnt, &keySpec); rc != 0) return rc;
  bool present = false, stored = false;
  if (kind == kItemCertificate && keySpec == 0) {
    // The last argument is replace; 0 means that existing files of this certificate are not
    // deleted first.
    if (u32 rc = pkUpdateSpecialCertObject(slot, app, cnt, 0, list, length, 0); rc != 0) return rc;
  } else {
    // present tells whether the container holds the item itself, stored whether its attribute
    // object exists.
    SlotObjectExist(cnt, kind, keySpec, &present, &stored);
    u32 rc = 0;
    switch (kind) {
      case kItemCertificate:
        if (present || stored) return kRvFunctionFailed;
        rc = SlotUpdateCertObject_pkcs(slot, app, cnt, keySpec, list, length, 0);
        break;
      case kItemPublicKey:
        // Unlike the other kinds, a public key may already be present, because the object only
        // describes it. With present true and stored false the call goes on to CheckPublicKeyFits;
        // only when both are true is it a duplicate.
        if (present && stored) return kRvFunctionFailed;
        if (rc = CheckPublicKeyFits(cnt, keySpec, list, length); rc != 0) return rc;
        rc = SlotUpdatePubKeyObject_pkcs(slot, app, cnt, keySpec, list, length, 0);
        break;
      // Private keys: the callers pass just three kinds, and the other two are handled above.
      default:
        if (present || stored) return kRvFunctionFailed;
        rc = SlotUpdatePriKeyObject_pkcs(slot, app, cnt, keySpec, list, length, 0);
        break;
    }
    if (rc != 0) return rc;
  }
  return MakeCntObjectHandle(tokenType, keySpec, cnt, kind, handle);
}

// The name comes only from the hook, so without a hook it stays empty and the call fails. A file
// already using the name is deleted and created anew, since the new value may have another length.
u32 CreateFileObject(u32 slot, u32 app, const u8 *list, u32 length, u32 *handle) {
  char name[kFileNameRoom + 1] = {};
  if (const PFN_PkcsFileNameFromAttrs hook = PkcsHooks().FileNameFromAttrs; hook != nullptr) {
    u32 room = kFileNameRoom;
    if (u32 rc = hook(slot, list, length, name, &room); rc != 0) return rc;
    // The hook may fill all 32 bytes without a terminator; the buffer has 33, so index 32 is free
    // for it.
    name[kFileNameRoom] = '\0';
  }
  if (name[0] == '\0') return kRvFunctionFailed;
  u32 file = 0;
  // A failed search is taken as "no such file"; a file that is found but cannot be deleted ends
  // the call.
  if (XSlotFileFindEx(app, name, &file) == 0)
    if (u32 rc = XSlotFileDelete(app, file); rc != 0) return rc;
  const u8 *value = nullptr;
  u32 valueLength = 0;
  if (PkcsFindAttrPtr(list, length, kCkaValue, &value, &valueLength) != 0) return kRvFunctionFailed;
  const u32 rights = IsObjectPrivate(list, length) ? kPrivateRights : kPublicRights;
  if (u32 rc = XSlotFileCreateViaNameEx(app, name, valueLength, rights, rights, &file); rc != 0) return rc;
  if (u32 rc = XSlotFileWrite(app, file, value, 0, valueLength); rc != 0) return rc;
  *handle = 0;
  return MakeFileObjectHandle(slot, app, 0, file, handle);
}

// Creates the file at the exact data length and writes from offset 0. It does not remove an older
// file of that name; that is up to the caller.
u32 WriteNewFile(u32 app, const char *name, const u8 *data, u32 length) {
  u32 file = 0;
  if (u32 rc = XSlotFileCreateViaNameEx(app, name, length, kPublicRights, kPublicRights, &file); rc != 0) return rc;
  return XSlotFileWrite(app, file, data, 0, length);
}

}  // namespace

// Keeps a certificate as two files named after the container: one with the bare certificate value,
// one with the remaining attributes. The slot and the fourth parameter are not used.
QE_API u32 pkUpdateSpecialCertObject(u32, u32 app, u32 cnt, u32, const u8 *list, u32 length, u32 replace) {
  std::vector<u8> stored(length);
  const u8 *cert = nullptr;
  u32 certLength = 0, storedLength = length;
  // The value, the attribute copy and the names are all settled before any file is touched, so a
  // list without a value leaves the existing files alone.
  if (PkcsFindAttrPtr(list, length, kCkaValue, &cert, &certLength) != 0) return kRvFunctionFailed;
  if (u32 rc = CopyObjectAttrExceptValue(stored.data(), &storedLength, list, length, kCkoCertificate); rc != 0)
    return rc;
  char certName[kSpecialCertNameRoom], attrName[kSpecialCertNameRoom];
  if (u32 rc = SpecialCertFileNames(cnt, certName, attrName); rc != 0) return rc;
  // Results are ignored on purpose of the flow: a file that was never there must not stop the
  // replacement.
  if (replace == 1) {
    DeleteAppFile(app, certName);
    DeleteAppFile(app, attrName);
  }
  if (u32 rc = WriteNewFile(app, certName, cert, certLength); rc != 0) return rc;
  return WriteNewFile(app, attrName, stored.data(), storedLength);
}

// Resolves and opens the application named by the list, lets a hook adjust the class, then hands
// over to the creator for that class. Pointers and list are checked first, so the helpers can rely
// on a list that parses.
QE_API u32 SlotCreateObject_pkcs(u32 slot, u32 objectClass, const u8 *list, u32 length, u32 *handle) {
  if (handle == nullptr || (list == nullptr && length != 0)) return kRvArgumentsBad;
  if (!AttrList(list, length).Valid()) return kRvFunctionFailed;
  return Boundary([&]() -> u32 {
    u32 tokenType = 0, app = 0;
    if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
    // One byte over kAppNameMax for the terminator.
    char name[kAppNameMax + 1] = {};
    u32 nameLength = sizeof name;
    if (u32 rc = pkslotGetAppNameByAttr(slot, list, length, name, &nameLength); rc != 0) return rc;
    if (u32 rc = AssertAppOpen(slot, name, &app); rc != 0) return rc;
    // The hook may rewrite objectClass, so it has to run before the switch; without a hook the
    // caller's class stands.
    if (const PFN_PkcsCreateObjectClass hook = PkcsHooks().CreateObjectClass; hook != nullptr)
      if (u32 rc = hook(slot, app, list, length, &objectClass); rc != 0) return rc;
    switch (objectClass) {
      case kCkoData:
        // The list itself decides whether the data object is private; either way the caller sees a
        // kCkoData handle.
        return CreateOnCardObject(app, tokenType, IsObjectPrivate(list, length) ? kSlotClassPrivateData : kCkoData,
                                  kCkoData, list, length, handle);
      case kCkoSecretKey:
        return CreateOnCardObject(app, tokenType, kCkoSecretKey, kCkoSecretKey, list, length, handle);
      case kCkoCertificate: return CreateContainerItem(slot, app, tokenType, kItemCertificate, list, length, handle);
      case kCkoPublicKey: return CreateContainerItem(slot, app, tokenType, kItemPublicKey, list, length, handle);
      case kCkoPrivateKey: return CreateContainerItem(slot, app, tokenType, kItemPrivateKey, list, length, handle);
      case kCkoFileObject: return CreateFileObject(slot, app, list, length, handle);
      default: return kRvArgumentsBad;
    }
  });
}
