// The outer shell of the object functions: slot lock, class from the handle, hand-over to the object store.
#include <cstring>
#include <memory>

#include "common/crypto/wipe.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/pkcs11/pklib_state.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {
// Objects are read through one working buffer of this size.
constexpr u32 kReadRoom = 61440;
}  // namespace

QE_API u32 PKLib_CreateObject(u64 slot, u64 *object, const BlkPklibTemplateTag *objectTemplate) {
  if (object == nullptr || objectTemplate == nullptr) return kRvArgumentsBad;
  *object = 0;
  return Locked(Low32(slot), [&]() -> u32 {
    u32 handle = 0;
    const u32 rc = SlotCreateObject_pkcs(Low32(slot), objectTemplate->objectClass, objectTemplate->attributes,
                                         objectTemplate->length, &handle);
    if (rc == 0) *object = handle;
    return rc;
  });
}

QE_API u32 PKLib_ReadObject(u64 slot, u64 object, u8 *out, u64 *length) {
  if (length == nullptr) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    u32 tokenType = 0, objectClass = 0;
    if (u32 rc = ReadTokenType(Low32(slot), &tokenType); rc != 0) return rc;
    if (u32 rc = ParseObjectClassFromHandle(Low32(slot), tokenType, Low32(object), &objectClass); rc != 0) return rc;
    // An object larger than the working buffer is read again into a buffer of its own length, so that
    // every object can be read. The buffer starts zero-filled and is wiped when released: it holds the
    // object's bytes, private keys' attributes among them.
    u32 room = kReadRoom, read = room;
    std::unique_ptr<qecrypto::SecretBytes> buffer;
    for (int attempt = 0; attempt < 2; ++attempt) {
      buffer = std::make_unique<qecrypto::SecretBytes>(room);
      read = room;
      const u32 rc = SlotReadObject_pkcs(Low32(slot), Low32(object), objectClass, buffer->data(), &read);
      if (rc == 0) break;
      if (rc != kRvBufferTooSmall || attempt == 1 || read <= room) return rc;
      // The second room is sized by what the object store answered: never beyond what a token can hold.
      if (!TokenObjectLengthFits(read)) return kTokenBadCardData;
      room = read;
    }
    if (*length < read) {
      *length = read;
      return kRvBufferTooSmall;
    }
    if (out != nullptr) std::memcpy(out, buffer->data(), read);
    *length = read;
    return 0u;
  });
}

QE_API u32 PKLib_UpdateObject(u64 slot, u64 object, const u8 *list, u64 listLength) {
  if (Low32(object) == 0) return kRvObjectHandleInvalid;
  if (listLength > 0xFFFFFFFFu) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    u32 tokenType = 0, objectClass = 0;
    if (u32 rc = ReadTokenType(Low32(slot), &tokenType); rc != 0) return rc;
    if (u32 rc = ParseObjectClassFromHandle(Low32(slot), tokenType, Low32(object), &objectClass); rc != 0) return rc;
    return SlotUpdateObject_pkcs(Low32(slot), Low32(object), objectClass, list, static_cast<u32>(listLength));
  });
}

QE_API u32 PKLib_DeleteObject(u64 slot, u64 object) {
  return Locked(Low32(slot), [&]() -> u32 {
    u32 tokenType = 0, objectClass = 0;
    if (u32 rc = ReadTokenType(Low32(slot), &tokenType); rc != 0) return rc;
    if (u32 rc = ParseObjectClassFromHandle(Low32(slot), tokenType, Low32(object), &objectClass); rc != 0) return rc;
    return SlotDeleteObject_pkcs(Low32(slot), Low32(object), objectClass);
  });
}

QE_API u32 PKLib_ListObject(u64 slot, u64 *objects, u64 *count, u64 objectClass, u64 visibility) {
  return Locked(Low32(slot), [&] {
    return pklibListObject(Low32(slot), objects, count, Low32(objectClass), Low32(visibility));
  });
}
