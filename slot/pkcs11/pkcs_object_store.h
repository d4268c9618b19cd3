// The object store of the back end: object creation, reading, deletion and listing, and the update of
// objects from attribute lists. The PKLib_ object functions take the slot lock, derive the class from the
// handle and hand over here. Lengths and rooms are u32; reads follow the size rule (null out: length only;
// short room: 0x150 with the length).
#pragma once

#include <vector>

#include "common/runtime/qe_types.h"

// Creation, reading, deletion and listing.
QE_API u32 SlotCreateObject_pkcs(u32 slot, u32 objectClass, const u8 *list, u32 length, u32 *handle);
QE_API u32 SlotReadObject_pkcs(u32 slot, u32 handle, u32 objectClass, u8 *out, u32 *length);
QE_API u32 SlotDeleteObject_pkcs(u32 slot, u32 handle, u32 objectClass);
// The listing behind PKLib_ListObject (called with the slot lock held).
u32 pklibListObject(u32 slot, u64 *objects, u64 *count, u32 objectClass, u32 visibility);
// A special certificate's two files (GM tokens).
QE_API u32 pkUpdateSpecialCertObject(u32 slot, u32 app, u32 cnt, u32 unused, const u8 *list, u32 length,
                                     u32 replace);

// Update: replace 0 is part of object creation, replace 1 an update of an existing object.
QE_API u32 SlotUpdatePubKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length,
                                       u32 replace);
QE_API u32 SlotUpdatePriKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length,
                                       u32 replace);
QE_API u32 SlotUpdateCertObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length,
                                     u32 replace);
QE_API u32 SlotUpdateObject_pkcs(u32 slot, u32 handle, u32 objectClass, const u8 *list, u32 length);
// Creates the attribute object of a container item (classes 1, 2, 3) under *objectId.
QE_API u32 XSlotCntObjectCreate(u32 app, u32 objectClass, u32 *objectId, u32 size);

namespace qe::pkcs11 {

// Replaces the stored attribute object of a container item (class 1, 2 or 3) by `stored`; a card that refuses
// the content with 6A80 keeps none, and that counts as success.
u32 StoreItemAttributes(u32 app, u32 cnt, u32 keySpec, u32 objectClass, const std::vector<u8> &stored);

}  // namespace qe::pkcs11
