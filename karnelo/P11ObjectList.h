// The provider's process-wide object cache: session objects and copies of the token's stored objects, by
// handle ((slot << 16) | store index for token objects, 0x80000000 | counter for session objects). Token
// objects are loaded per slot and store kind when a search starts and completed with the public values
// the store form leaves out. Every operation holds the cache's lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "karnelo/P11Object.h"

namespace Tokra {

inline constexpr CK_OBJECT_HANDLE SESSION_HANDLE_BASE = 0x80000000;
inline constexpr u32 REMOVE_SESSION_OBJECTS = 0x10000;
inline constexpr u32 REMOVE_PRIVATE_TOKEN_OBJECTS = 0x20000;
inline constexpr char NAMES_OBJECT_VALUE[] = "tokra-names";  // 12 bytes with its zero

class CP11ObjectList {
 public:
  // Creates an object from the template (certificates, public and private keys); private keys go into a
  // token key-pair slot, token objects into the store. *handle receives its handle.
  void CreateObject(CK_SLOT_ID slot, u64 session, const CK_ATTRIBUTE* templ, CK_ULONG count,
                    CK_OBJECT_HANDLE* handle);
  CK_OBJECT_HANDLE Add(const ObjectPtr& object);
  CK_OBJECT_HANDLE GenerateObjectHanlde(CK_SLOT_ID slot, u64 tokenIndex);
  // Handles of the slot's objects matching the template; more than capacity raise 0xE0110004.
  CK_ULONG Find(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* found,
                CK_ULONG capacity);
  // The object itself: its values change under the lock, so a caller that reads them holds m_lock, as
  // GetAttribute and GetObjectSize do.
  ObjectPtr GetObject(CK_OBJECT_HANDLE handle);
  bool Remove(CK_OBJECT_HANDLE handle);
  void Remove(CK_SLOT_ID slot, u64 session, u32 flags);
  void RemoveAllObject();
  // Deletes the object, and a token object from the store (a private key's token key first).
  void DeleteObject(CK_OBJECT_HANDLE handle);
  // Drops every cached object of the slot (of every slot for 0), so the next search reads the token again.
  void CleanCache(CK_SLOT_ID slot, u32 mask);
  u64 GetObjectSize(CK_OBJECT_HANDLE handle);
  CK_SLOT_ID GetSlotID(CK_OBJECT_HANDLE handle);
  CK_RV GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count, bool strict);
  void SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count);
  void RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count);

  // Search: loads the kinds not yet read, then starts a search whose results FindObejcts hands out in turns.
  CK_ULONG FindObjectsInit(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count);
  CK_ULONG ObjectFindInit(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count);
  // The next matches, at most capacity; 0 once all were handed out.
  void FindObejcts(CK_OBJECT_HANDLE* found, CK_ULONG capacity, CK_ULONG* count);
  void FindObjectsFinal();
  void FindPrepare(CK_SLOT_ID slot, u32 kinds);
  void Rebuild(CK_SLOT_ID slot, const u8* records, u32 length, u32 kinds);
  u32 GetLoadedTypes(CK_SLOT_ID slot);
  void SetLoadedTypes(CK_SLOT_ID slot, u32 kinds);
  void RecoverContainerNameObject(CK_SLOT_ID slot);
  void RecoverPublicKeyModulus(CK_SLOT_ID slot);
  void RecoverPrivateKeyModulus(CK_SLOT_ID slot);
  u32 FindPairKeyUsed(CK_SLOT_ID slot);

 private:
  void EnsureNamesObject(CK_SLOT_ID slot, const std::vector<u8>& digest);
  std::vector<u8> ExportedModulus(CK_SLOT_ID slot, u8 keyNumber);
  // Calls fill for each key of the class that lives on the token (key number not 0) and lacks its public
  // value (CKA_MODULUS, or CKA_EC_POINT for EC keys).
  void ForEachKeyWithoutValue(CK_SLOT_ID slot, CK_ULONG objectClass,
                              const std::function<void(CP11ObjectNode&, u8, CK_ATTRIBUTE_TYPE)>& fill);

  std::recursive_mutex m_lock;
  u64 m_counter = 0;
  std::map<CK_OBJECT_HANDLE, ObjectPtr> m_objects;
  std::map<CK_SLOT_ID, u32> m_loaded;
  // The running search: its matches, found at its start, and how many were handed out.
  bool m_searching = false;
  std::vector<CK_OBJECT_HANDLE> m_matches;
  size_t m_cursor = 0;
};

CP11ObjectList& ObjectList();

}  // namespace Tokra
