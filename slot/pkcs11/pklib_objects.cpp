// The outer shell of the object functions: slot lock, class from the handle, hand-over to the object store.
#include <cstring>
#include <memory>
#include <new>

#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/pkcs11/pklib_state.h"

// Creation, reading, deletion and listing join the library with their own source files; until then these
// references stay null and the functions answer CKR_FUNCTION_NOT_SUPPORTED.
#pragma weak SlotCreateObject_pkcs
#pragma weak SlotReadObject_pkcs
#pragma weak SlotDeleteObject_pkcs
#pragma weak pklibListObject

using namespace qe::pkcs11;

namespace {
// Objects are read through one working buffer of this size.
constexpr u32 kReadRoom = 61440;
}  // namespace

QE_API u32 PKLib_CreateObject(u64 slot, u64 *object, const BlkPklibTemplateTag *objectTemplate) {
  if (object == nullptr || objectTemplate == nullptr) return kRvArgumentsBad;
  *object = 0;
  if (&SlotCreateObject_pkcs == nullptr) return kRvFunctionNotSupported;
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
  if (&SlotReadObject_pkcs == nullptr) return kRvFunctionNotSupported;
  return Locked(Low32(slot), [&]() -> u32 {
    u32 tokenType = 0, objectClass = 0;
    if (u32 rc = ReadTokenType(Low32(slot), &tokenType); rc != 0) return rc;
    if (u32 rc = ParseObjectClassFromHandle(Low32(slot), tokenType, Low32(object), &objectClass); rc != 0) return rc;
    // An object larger than the working buffer is read again into a buffer of its own length, so that
    // every object can be read.
    u32 room = kReadRoom, read = room;
    std::unique_ptr<u8[]> buffer;
    for (int attempt = 0; attempt < 2; ++attempt) {
      buffer.reset(new (std::nothrow) u8[room]);
      if (!buffer) return kRvHostMemory;
      read = room;
      const u32 rc = SlotReadObject_pkcs(Low32(slot), Low32(object), objectClass, buffer.get(), &read);
      if (rc == 0) break;
      if (rc != kRvBufferTooSmall || attempt == 1 || read <= room) return rc;
      room = read;
    }
    if (*length < read) {
      *length = read;
      return kRvBufferTooSmall;
    }
    if (out != nullptr) std::memcpy(out, buffer.get(), read);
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
  if (&SlotDeleteObject_pkcs == nullptr) return kRvFunctionNotSupported;
  return Locked(Low32(slot), [&]() -> u32 {
    u32 tokenType = 0, objectClass = 0;
    if (u32 rc = ReadTokenType(Low32(slot), &tokenType); rc != 0) return rc;
    if (u32 rc = ParseObjectClassFromHandle(Low32(slot), tokenType, Low32(object), &objectClass); rc != 0) return rc;
    return SlotDeleteObject_pkcs(Low32(slot), Low32(object), objectClass);
  });
}

QE_API u32 PKLib_ListObject(u64 slot, u64 *objects, u64 *count, u64 objectClass, u64 visibility) {
  if (&pklibListObject == nullptr) return kRvFunctionNotSupported;
  return Locked(Low32(slot), [&] {
    return pklibListObject(Low32(slot), objects, count, Low32(objectClass), Low32(visibility));
  });
}
