// Writing objects' attributes to the token: the stored attribute objects of container keys and
// certificates, data objects, secret keys and file objects. A container item's stored attributes never hold
// its value (the key or certificate lives in the container).
#include <cstring>
#include <vector>

#include "common/crypto/wipe.h"
#include "slot/lib/slot_files.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_key_import.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

#pragma weak pkUpdateSpecialCertObject

using namespace qe::pkcs11;

namespace {

constexpr u32 kSlotErrInvalidArg = 0xE0603004;
constexpr u32 kFileNameRoom = 32;
constexpr u32 kAccessPrivate = 16, kAccessPublic = 255;

// A card without room for attribute objects refuses their content with 6A80: the item then keeps no stored
// attributes (its default list applies) and the operation still succeeds.
bool RefusedContent(u32 rc) { return (rc & 0xFFFF) == 0x6A80; }

// Replaces the stored attribute object of a container item by `stored`.
u32 StoreItemAttributes(u32 app, u32 cnt, u32 keySpec, u32 objectClass, const std::vector<u8> &stored) {
  // One call reports the ids of all three objects that go with keySpec, and objectClass then picks
  // the one to replace. A class that is neither public nor private key falls through to the
  // certificate's id.
  u32 publicId = 0, privateId = 0, certId = 0;
  if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &publicId, &privateId, &certId); rc != 0) return rc;
  u32 id = objectClass == kCkoPublicKey ? publicId : objectClass == kCkoPrivateKey ? privateId : certId;
  XSlotObjectDelete(app, id);  // there may be none
  // The object is created at the exact size of the new list. The create gets id by pointer, so the
  // write below uses id as the create leaves it. A failure here is returned as it is, even one
  // that ends in 6A80.
  if (u32 rc = XSlotCntObjectCreate(app, objectClass, &id, static_cast<u32>(stored.size())); rc != 0) return rc;
  const u32 rc = XSlotObjectWrite(app, id, stored.data(), static_cast<u32>(stored.size()));
  // Only the write's answer is tested for the refusal. Deleting the object again keeps one without
  // its content from staying behind. The upper half of the code does not matter: 0xE0006A80 &
  // 0xFFFF gives 0x6A80.
  if (rc != 0 && RefusedContent(rc)) {
    XSlotObjectDelete(app, id);
    return 0;
  }
  return rc;
}

// The list without the values a stored attribute object must not hold.
u32 StoredCopy(const u8 *list, u32 length, u32 objectClass, std::vector<u8> *stored) {
  // The copy starts with room for the whole source list, since leaving values out only shortens
  // it, and is then cut to the length that came back in n. Without the cut, the zero bytes of the
  // assign would be stored behind the list.
  stored->assign(length, 0);
  u32 n = length;
  if (u32 rc = CopyObjectAttrExceptValue(stored->data(), &n, list, length, objectClass); rc != 0) return rc;
  stored->resize(n);
  return 0;
}

// Data objects and secret keys: the object is written again, whole, under its id.
u32 UpdateOnCardObject(u32 slot, u32 tokenType, u32 handle, u32 objectClass, const u8 *list, u32 length) {
  u32 id = 0, app = 0;
  if (u32 rc = ParseNonContainerObjectHandle(slot, tokenType, handle, &id, nullptr, &app); rc != 0) return rc;
  // Checked before the delete below, so a malformed list is refused while the old object is still
  // on the token.
  if (!AttrList(list, length).Valid()) return kRvFunctionFailed;
  // A secret key keeps its class whether or not the list is private. A data object takes its class
  // from the new list, so an update that changes its privacy also moves it to the other class.
  const u32 slotClass = objectClass == kCkoSecretKey ? kCkoSecretKey
                        : IsObjectPrivate(list, length) ? kSlotClassPrivateData
                                                        : kCkoData;
  if (u32 rc = XSlotObjectDelete(app, id); rc != 0) return rc;
  if (u32 rc = XSlotObjectCreate(app, slotClass, length, &id); rc != 0) return rc;
  return XSlotObjectWrite(app, id, list, length);
}

u32 UpdateFileObject(u32 slot, u32 tokenType, u32 handle, const u8 *list, u32 length) {
  u32 fileId = 0, app = 0;
  if (u32 rc = ParseFileObjectHandle(slot, tokenType, handle, &fileId, &app); rc != 0) return rc;
  // One zero byte more than the longest name, so that a name of 32 bytes still ends in NUL; the
  // create below gets the name without a length.
  char name[kFileNameRoom + 1] = {};
  u32 nameLength = kFileNameRoom;
  if (auto hook = PkcsHooks().FileNameFromAttrs; hook != nullptr) {
    if (u32 rc = hook(slot, list, length, name, &nameLength); rc != 0) return rc;
    if (nameLength > kFileNameRoom) return kRvDataLenRange;
  } else {
    const u8 *label = nullptr;
    if (u32 rc = PkcsFindAttrPtr(list, length, kCkaLabel, &label, &nameLength); rc != 0) return rc;
    // Tested before the copy, which would otherwise run past name.
    if (nameLength > kFileNameRoom) return kRvDataLenRange;
    std::memcpy(name, label, nameLength);
  }
  BlkFileAttrExTag attr{};
  if (u32 rc = XSlotFileGetAttrEx(app, fileId, &attr); rc != 0) return rc;
  // An update cannot rename a file: the name from the list must equal the stored one. strnlen
  // copes with a name that fills its field without a NUL, and comparing lengths first keeps "KEY"
  // from matching "KEY2".
  if (strnlen(attr.name, sizeof attr.name) != nameLength || std::memcmp(attr.name, name, nameLength) != 0)
    return kRvTemplateInconsistent;
  const u8 *value = nullptr;
  u32 valueLength = 0;
  // This last lookup comes before the delete, so if it fails the old file is still there.
  if (u32 rc = PkcsFindAttrPtr(list, length, kCkaValue, &value, &valueLength); rc != 0) return rc;
  const u32 access = IsObjectPrivate(list, length) ? kAccessPrivate : kAccessPublic;
  // The file is made anew because both its size and its access can change with the list: a private
  // list with a 100-byte value gives a 100-byte file with 16 for both access arguments.
  if (u32 rc = XSlotFileDelete(app, fileId); rc != 0) return rc;
  u32 newFile = 0;
  if (u32 rc = XSlotFileCreateViaNameEx(app, name, valueLength, access, access, &newFile); rc != 0) return rc;
  // An empty value leaves the new file at length 0 and needs no write.
  if (valueLength != 0) {
    if (u32 rc = XSlotFileWrite(app, newFile, value, 0, valueLength); rc != 0) return rc;
  }
  // The object's handle follows the file to its new id.
  u32 kept = handle;
  return MakeFileObjectHandle(slot, app, 0, newFile, &kept);
}

}  // namespace

// Lets only the three container item classes through; for another class objectId is left
// untouched. Note that size and objectId change places in the call to XSlotObjectCreate.
QE_API u32 XSlotCntObjectCreate(u32 app, u32 objectClass, u32 *objectId, u32 size) {
  if (objectClass != kCkoCertificate && objectClass != kCkoPublicKey && objectClass != kCkoPrivateKey)
    return kSlotErrInvalidArg;
  return XSlotObjectCreate(app, objectClass, size, objectId);
}

// The unnamed last parameter stands where the two functions below take replace. It makes no
// difference here, since this function writes stored attributes only and not the key itself.
QE_API u32 SlotUpdatePubKeyObject_pkcs(u32, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length, u32) {
  return Boundary([&]() -> u32 {
    std::vector<u8> stored;
    if (u32 rc = StoredCopy(list, length, kCkoPublicKey, &stored); rc != 0) return rc;
    return StoreItemAttributes(app, cnt, keySpec, kCkoPublicKey, stored);
  });
}

QE_API u32 SlotUpdateCertObject_pkcs(u32, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length, u32 replace) {
  return Boundary([&]() -> u32 {
    const u8 *cert = nullptr;
    u32 certLength = 0;
    // The value is looked up for an update too, so a list in which the lookup fails is refused
    // even when the certificate would not be written.
    if (u32 rc = PkcsFindAttrPtr(list, length, kCkaValue, &cert, &certLength); rc != 0) return rc;
    std::vector<u8> stored;
    if (u32 rc = StoredCopy(list, length, kCkoCertificate, &stored); rc != 0) return rc;
    // Only a new object brings its certificate into the container; an update changes the stored attributes
    // and leaves the container's certificate as it is.
    if (replace == 0) {
      if (u32 rc = XSlotCntWriteCert(cnt, keySpec, cert, certLength); rc != 0) return rc;
    }
    return StoreItemAttributes(app, cnt, keySpec, kCkoCertificate, stored);
  });
}

QE_API u32 SlotUpdatePriKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length,
                                       u32 replace) {
  return Boundary([&]() -> u32 {
    std::vector<u8> stored;
    if (u32 rc = StoredCopy(list, length, kCkoPrivateKey, &stored); rc != 0) return rc;
    // The import comes after the filtered copy, so a list that cannot be copied leaves the
    // container unchanged. It reads the caller's full list, because the stored copy no longer
    // holds the key's value.
    if (replace == 0) {
      if (u32 rc = ImportPrivateKeyFromAttrs(slot, app, cnt, keySpec, list, length); rc != 0) return rc;
    }
    if (u32 rc = StoreItemAttributes(app, cnt, keySpec, kCkoPrivateKey, stored); rc != 0) return rc;
    if (replace == 0) {
      // Runs last, when the key and its attributes are in place, and its answer becomes the result
      // of the import. It also runs when the card refused the attribute content, since
      // StoreItemAttributes answers 0 for that.
      if (auto hook = PkcsHooks().AfterKeyImport; hook != nullptr) return hook(slot, app, cnt);
    }
    return 0u;
  });
}

// Sends an update to the routine for its object class. The container item calls all pass replace
// 1, which makes the functions above skip the key import and the certificate write.
QE_API u32 SlotUpdateObject_pkcs(u32 slot, u32 handle, u32 objectClass, const u8 *list, u32 length) {
  return Boundary([&]() -> u32 {
    u32 tokenType = 0;
    if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
    switch (objectClass) {
      case kCkoData:
      case kCkoSecretKey:
        return UpdateOnCardObject(slot, tokenType, handle, objectClass, list, length);
      case kCkoCertificate:
      case kCkoPublicKey:
      case kCkoPrivateKey: {
        u32 keySpec = 0, cnt = 0, app = 0;
        if (u32 rc = ParseCntObjectHandle(slot, handle, &keySpec, &cnt, nullptr, &app); rc != 0) return rc;
        if (objectClass == kCkoPublicKey) return SlotUpdatePubKeyObject_pkcs(slot, app, cnt, keySpec, list, length, 1);
        if (objectClass == kCkoPrivateKey) return SlotUpdatePriKeyObject_pkcs(slot, app, cnt, keySpec, list, length, 1);
        if (keySpec != 0) return SlotUpdateCertObject_pkcs(slot, app, cnt, keySpec, list, length, 1);
        // The function is declared weak, so its address is null in a program linked without it;
        // the test must come before the call.
        if (&pkUpdateSpecialCertObject == nullptr) return kRvFunctionNotSupported;
        return pkUpdateSpecialCertObject(slot, app, cnt, 0, list, length, 1);
      }
      case kCkoFileObject:
        return UpdateFileObject(slot, tokenType, handle, list, length);
      default:
        return kRvArgumentsBad;
    }
  });
}
