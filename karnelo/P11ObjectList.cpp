/*
 * Keeps the cache of PKCS#11 objects and moves them between the token and callers' handles. A
 * search in FindObjectsInit first loads the kinds of stored objects the slot still lacks, through
 * FindPrepare and Rebuild, then takes a snapshot of matching handles that FindObejcts hands out.
 * CreateObject works the other way: it checks the template, imports private keys into the token,
 * stores token objects and then caches the result. Certificates, keys and names objects are tied
 * together by a link digest, by default the MD5 of the key's public value. The methods call one
 * another with the lock held, so the mutex must stay recursive.
 */
#include "karnelo/P11ObjectList.h"


#include <cstring>
#include <functional>

#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/KRNExcept.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraObjectStore.h"
#include "karnelo/TokraToken.h"

namespace Tokra {

namespace {

constexpr u32 MODEL_FLAG_PARAM = 100303;
constexpr u32 CAPABILITY_PARAM = 100001;
constexpr u32 DELETE_KEYS_PARAM = 20;
constexpr u32 VALUE_MAX = 4096;
// Also the width of one component cell in the private key blob that CreateObject fills, so this
// limit and that layout must change together.
constexpr u32 COMPONENT_MAX = 256;
constexpr u32 EC_POINT_MAX = 64;
// Size of the handle buffers passed to Find. 32 keys of one class in a slot fit; a 33rd makes Find
// raise instead of cutting the list short.
constexpr CK_ULONG KEYS_PER_SLOT = 32;

[[noreturn]] void Raise(u32 code, const char* message) { throw CKRNException(code, message, "P11Object", "", 0); }

using Lock = std::lock_guard<std::recursive_mutex>;

// The class as the raw bytes of a CK_ULONG, the form in which a template carries it, so that it
// can be matched through Entry and Find.
std::vector<u8> ClassBytes(CK_ULONG objectClass) {
  std::vector<u8> bytes(sizeof objectClass);
  std::memcpy(bytes.data(), &objectClass, sizeof objectClass);
  return bytes;
}

// A value of at most max bytes; missing or longer raises the attribute code with the message.
std::vector<u8> Bounded(const CP11ObjectNode& object, CK_ATTRIBUTE_TYPE type, u32 max, const char* message) {
  // Presence is tested apart because GetValue answers an empty vector for a missing type, which
  // would look the same as an attribute stored with no bytes. A present but empty value passes.
  if (!object.Has(type)) Raise(TOKRA_ERR_ATTRIBUTE_TYPE_INVALID, message);
  std::vector<u8> value = object.GetValue(type);
  if (value.size() > max) Raise(TOKRA_ERR_BUFFER_TOO_SMALL, message);
  return value;
}

// Gives the 16-byte link digest. A certificate and a public key get the same one only if their
// modulus bytes are identical, so both sides must hash the bare value.
std::vector<u8> Digest(const std::vector<u8>& value) {
  const std::array<u8, 16> md5 = Md5(value.data(), value.size());
  return std::vector<u8>(md5.begin(), md5.end());
}

// The RSA modulus of a certificate's public key; empty when it has none.
std::vector<u8> CertificateModulus(const std::vector<u8>& der) {
  std::vector<u8> modulus(1024);  // room for any RSA key a certificate may carry
  u32 length = static_cast<u32>(modulus.size());
  // The length goes in as the buffer's capacity and comes back as the modulus size, which the
  // resize below relies on.
  if (der.empty() || Ossl_GetCertPublicKeyN(der.data(), static_cast<u32>(der.size()), modulus.data(), &length) != 1)
    return {};
  modulus.resize(length);
  return modulus;
}

// One template entry over a value kept alive by the caller.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::vector<u8>& value) {
  // The entry only borrows the vector's memory, so the vector must outlive the template; a
  // temporary would leave a dangling pointer. The cast is there because CK_ATTRIBUTE has no const
  // value pointer.
  return {type, const_cast<u8*>(value.data()), value.size()};
}

// A missing key type falls back to 0, which is CKK_RSA, so only keys explicitly marked CKK_EC
// count as EC.
bool IsRsaValueTarget(const CP11ObjectNode& object) { return object.GetValue_ULong(CKA_KEY_TYPE, 0) != CKK_EC; }

}  // namespace

// The list is built on the first call, and C++ guarantees that concurrent first calls build it
// once.
CP11ObjectList& ObjectList() {
  static CP11ObjectList list;
  return list;
}

CK_OBJECT_HANDLE CP11ObjectList::GenerateObjectHanlde(CK_SLOT_ID slot, u64 tokenIndex) {
  Lock hold(m_lock);
  // Token handles can be worked out from the object's place: slot 1, index 5 gives 0x10005, the
  // same after every reload. Session handles come from the counter instead, the first being
  // 0x80000001.
  if (tokenIndex != 0) return (slot << 16) | tokenIndex;
  return SESSION_HANDLE_BASE | ++m_counter;
}

CK_OBJECT_HANDLE CP11ObjectList::Add(const ObjectPtr& object) {
  Lock hold(m_lock);
  const CK_OBJECT_HANDLE handle = GenerateObjectHanlde(object->slot, object->tokenIndex);
  // A handle already in the map has its object replaced, which is how a reloaded token record
  // takes the place of its earlier copy.
  m_objects[handle] = object;
  return handle;
}

CK_ULONG CP11ObjectList::Find(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* found,
                              CK_ULONG capacity) {
  Lock hold(m_lock);
  CK_ULONG n = 0;
  for (const auto& [handle, object] : m_objects) {
    if (object->slot != slot || !object->Find(templ, count)) continue;
    // Tested only once a further match turns up, so exactly capacity matches are fine. The limit
    // also holds when found is null and the caller only wants the count.
    if (n == capacity) Raise(TOKRA_ERR_NO_ROOM, "Out of Memory!");
    if (found != nullptr) found[n] = handle;
    ++n;
  }
  return n;
}

ObjectPtr CP11ObjectList::GetObject(CK_OBJECT_HANDLE handle) {
  Lock hold(m_lock);
  auto it = m_objects.find(handle);
  if (it == m_objects.end()) Raise(TOKRA_ERR_HANDLE_INVALID, "Handle Invalid");
  return it->second;
}

bool CP11ObjectList::Remove(CK_OBJECT_HANDLE handle) {
  Lock hold(m_lock);
  return m_objects.erase(handle) != 0;
}

// The flags choose one of three modes, tested in this order. REMOVE_SESSION_OBJECTS drops the
// session's non-token objects, session 0 meaning every session. REMOVE_PRIVATE_TOKEN_OBJECTS drops
// private token objects, but only with bit 1 also set. Otherwise bit 1 drops private objects and
// bit 2 public ones, so flags 3 empties the slot.
void CP11ObjectList::Remove(CK_SLOT_ID slot, u64 session, u32 flags) {
  Lock hold(m_lock);
  for (auto it = m_objects.begin(); it != m_objects.end();) {
    const CP11ObjectNode& o = *it->second.get();
    bool drop = false;
    if (o.slot == slot) {
      if ((flags & REMOVE_SESSION_OBJECTS) != 0) {
        drop = !o.IsToken() && (session == 0 || session == o.session);
      } else if ((flags & REMOVE_PRIVATE_TOKEN_OBJECTS) != 0) {
        drop = o.IsToken() && o.IsPrivate() && (flags & 1) != 0;
      } else {
        drop = (flags & (o.IsPrivate() ? 1u : 2u)) != 0;
      }
    }
    it = drop ? m_objects.erase(it) : std::next(it);
  }
}

void CP11ObjectList::RemoveAllObject() {
  Lock hold(m_lock);
  m_objects.clear();
  // The loaded kinds must go with the objects, or the next search would take them as present and
  // skip the token. The counter runs on, so old session handles are not given out again.
  m_loaded.clear();
}

void CP11ObjectList::CleanCache(CK_SLOT_ID slot, u32 /*mask*/) {
  Lock hold(m_lock);
  // Session objects of the slot are dropped too, not just the copies of token objects.
  for (auto it = m_objects.begin(); it != m_objects.end();)
    it = slot == 0 || it->second->slot == slot ? m_objects.erase(it) : std::next(it);
  if (slot == 0) {
    m_loaded.clear();
  } else {
    m_loaded.erase(slot);
  }
}

// Readers hold the lock for the whole read: SetAttribute and RemoveAttribute replace an object's values.
u64 CP11ObjectList::GetObjectSize(CK_OBJECT_HANDLE handle) {
  Lock hold(m_lock);
  return GetObject(handle)->GetSize();
}

CK_SLOT_ID CP11ObjectList::GetSlotID(CK_OBJECT_HANDLE handle) {
  Lock hold(m_lock);
  return GetObject(handle)->slot;
}

CK_RV CP11ObjectList::GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count, bool strict) {
  Lock hold(m_lock);
  // The template is filled before the code is looked at, so even a strict call that raises has
  // already written lengths and values into it.
  const CK_RV code = GetObject(handle)->GetAttribute(templ, count);
  if (strict && code != 0) Raise(static_cast<u32>(code), "Invalid Attribute");
  return code;
}

void CP11ObjectList::SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  Lock hold(m_lock);
  GetObject(handle)->SetAttribute(templ, count, true);
}

void CP11ObjectList::RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  Lock hold(m_lock);
  GetObject(handle)->RemoveAttribute(templ, count);
}

// Makes sure that a names object exists for the digest. The lookup passes no buffer and only
// counts, so repeated calls with one digest add nothing. It builds the object directly because
// CreateObject refuses the data class.
void CP11ObjectList::EnsureNamesObject(CK_SLOT_ID slot, const std::vector<u8>& digest) {
  const std::vector<u8> dataClass = ClassBytes(CKO_DATA);
  const std::vector<u8> names(NAMES_OBJECT_VALUE, NAMES_OBJECT_VALUE + sizeof NAMES_OBJECT_VALUE);
  const CK_ATTRIBUTE templ[] = {Entry(CKA_CLASS, dataClass), Entry(CKA_VALUE, names),
                                Entry(CKA_TOKRA_LINK_DIGEST, digest)};
  if (Find(slot, templ, 3, nullptr, 2) != 0) return;
  ObjectPtr object = NewObject();
  object->CreateFromAttr(slot, 0, templ, 3);
  Add(object);
}

void CP11ObjectList::CreateObject(CK_SLOT_ID slot, u64 session, const CK_ATTRIBUTE* templ, CK_ULONG count,
                                  CK_OBJECT_HANDLE* handle) {
  if (handle == nullptr) Raise(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  Lock hold(m_lock);
  ObjectPtr object = NewObject();
  object->CreateFromAttr(slot, session, templ, count);
  const CK_ULONG objectClass = object->GetClass();
  const bool linked = object->GetValue_Byte(CKA_TOKRA_LINK_SET, 0) != 0;
  const u8 one = 1;
  std::vector<u8> digest;
  // A template that already carries a link keeps its own digest, and the branches below then
  // neither compute nor overwrite it. The digest is still read here because the names object needs
  // it at the end.
  if (linked) digest = Bounded(*object.get(), CKA_TOKRA_LINK_DIGEST, LINK_DIGEST_MAX, "Get Attribute Failed!");
  switch (objectClass) {
    case CKO_CERTIFICATE: {
      const std::vector<u8> value = Bounded(*object.get(), CKA_VALUE, VALUE_MAX, "Get Attribute failed!");
      if (!linked) {
        // An unlinked certificate must yield an RSA modulus, as that is the only source of its
        // digest; without one the creation fails before anything is cached.
        const std::vector<u8> modulus = CertificateModulus(value);
        if (modulus.empty()) Raise(TOKRA_ERR_OBJECT_DATA_INVALID, "Data Invalid!");
        digest = Digest(modulus);
        object->SetValue(CKA_TOKRA_LINK_SET, &one, 1, true);
        object->SetValue(CKA_TOKRA_LINK_DIGEST, digest.data(), digest.size(), true);
      }
      const TOKRA_EVENT_INFO event = MakeEventInfo(eventinfo::CODE_CHANGED, static_cast<u32>(slot));
      TokraT_AppendEventInfo(static_cast<u32>(slot), &event);
      break;
    }
    case CKO_PUBLIC_KEY: {
      if (!linked) {
        const bool ec = object->GetValue_ULong(CKA_KEY_TYPE, 0) == CKK_EC;
        const std::vector<u8> material = ec ? Bounded(*object.get(), CKA_EC_POINT, EC_POINT_MAX, "Get Attribute Failed!")
                                            : Bounded(*object.get(), CKA_MODULUS, COMPONENT_MAX, "Get Attribute Failed!");
        // Called only for its checks: the exponent must be present and within the limit, but it
        // does not enter the digest.
        if (!ec) Bounded(*object.get(), CKA_PUBLIC_EXPONENT, COMPONENT_MAX, "Get Attribute Failed!");
        digest = Digest(material);
        const u8 zero = 0;
        // Number 0 means no token key stands behind this object, so the recovery of public values
        // passes over it.
        object->SetValue(CKA_TOKRA_KEY_NUMBER, &zero, 1, true);
        object->SetValue(CKA_TOKRA_LINK_SET, &one, 1, true);
        object->SetValue(CKA_TOKRA_LINK_DIGEST, digest.data(), digest.size(), true);
      }
      break;
    }
    case CKO_PRIVATE_KEY: {
      // The order fixes each component's place in the blob, so it must not be rearranged.
      const CK_ATTRIBUTE_TYPE components[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                              CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                              CKA_EXPONENT_2, CKA_COEFFICIENT};
      // The blob holds every private component: it lives in wiping memory only.
      SecretBytes blob(KEY_BLOB_PRIVATE_SIZE);
      // Blob layout: a 4-byte mark, eight 32-bit lengths from offset 4, then one 256-byte cell per
      // component from offset 256. The private exponent, i = 2, has its length at 12 and its value
      // at 768. The last cell ends at 2304, which the blob size must cover.
      std::memcpy(blob.data(), "ME 9", 4);
      for (u32 i = 0; i < 8; ++i) {
        if (!object->Has(components[i])) Raise(TOKRA_ERR_ATTRIBUTE_TYPE_INVALID, "GetAttribute Fail!");
        // Asks for the length alone, so an oversized component is refused before it could run into
        // the next cell.
        const u64 length = object->GetValue(components[i], nullptr, 0, true);
        if (length > COMPONENT_MAX) Raise(TOKRA_ERR_BUFFER_TOO_SMALL, "GetAttribute Fail!");
        object->GetValue(components[i], blob.data() + 256 * (i + 1), COMPONENT_MAX, true);
        const u32 length32 = static_cast<u32>(length);
        std::memcpy(blob.data() + 4 + 4 * i, &length32, 4);
      }
      // Must happen before RemoveAttribute below takes the modulus away.
      if (!linked) digest = Digest(object->GetValue(CKA_MODULUS));
      u32 keyNumber = 0;
      const u32 result = TokraT_ImportPairKey(static_cast<u32>(slot), &keyNumber, KEY_FLAG_PRIVATE, blob.data(),
                                              static_cast<u32>(blob.size()));
      if (result != 0) Raise(result, "ImportPairKey");
      // A key no stored object will carry keeps its slot taken all the same, so no later import overwrites it.
      if (!object->IsToken()) ReserveKeyPairSlot(static_cast<u32>(slot), keyNumber);
      // Only the token's key slot holds the key now; the modulus comes back from it when the object is loaded.
      const CK_ATTRIBUTE drop[] = {{CKA_MODULUS, nullptr, 0},     {CKA_PUBLIC_EXPONENT, nullptr, 0},
                                   {CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_PRIME_1, nullptr, 0},
                                   {CKA_PRIME_2, nullptr, 0},     {CKA_EXPONENT_1, nullptr, 0},
                                   {CKA_EXPONENT_2, nullptr, 0},  {CKA_COEFFICIENT, nullptr, 0}};
      // Only the types in the list matter here, hence the null values. This has to come before
      // WriteToToken, so that the stored form does not carry the private components.
      object->RemoveAttribute(drop, 8);
      const u8 number = static_cast<u8>(keyNumber);
      object->SetValue(CKA_TOKRA_KEY_NUMBER, &number, 1, true);
      if (!linked) {
        object->SetValue(CKA_TOKRA_LINK_SET, &one, 1, true);
        object->SetValue(CKA_TOKRA_LINK_DIGEST, digest.data(), digest.size(), true);
      }
      break;
    }
    default:
      Raise(TOKRA_ERR_ATTRIBUTE_TYPE_INVALID, "Data Invalid!");
  }
  // Storing comes after the link and key number are set, so that they are part of what is stored,
  // and before Add, which derives the handle from the token index. If storing raises, nothing is
  // cached and *handle stays untouched.
  if (object->IsToken()) object->WriteToToken();
  const CK_OBJECT_HANDLE added = Add(object);
  *handle = added;
  // The names object is the cache's own bookkeeping: the created object stands and keeps its handle even
  // when the names object cannot be made.
  try {
    EnsureNamesObject(slot, digest);
  } catch (const LGN::CLgnException& e) {
    LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 3, 0, "CreateObject");
    trace("names object not made: %08X", e.GetCode());
  }
}

void CP11ObjectList::DeleteObject(CK_OBJECT_HANDLE handle) {
  Lock hold(m_lock);
  ObjectPtr object = GetObject(handle);
  if (!object->IsToken()) {
    Remove(handle);
    return;
  }
  u32 modelFlag = 0;
  try {
    // A model flag that cannot be read counts as 0, so the deletion of the token key below still
    // goes ahead.
    TokraT_ManTokenParam(static_cast<u32>(object->slot), MODEL_FLAG_PARAM, &modelFlag);
  } catch (const LGN::CLgnException&) {
    modelFlag = 0;
  }
  const CK_ULONG objectClass = object->GetClass();
  u32 keyNumber = object->GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0);
  u32 flags = object->IsPrivate() ? STORE_FLAG_PRIVATE : STORE_FLAG_PUBLIC;
  // These bits tell TokraT_DeleteObject the key class. They share their values with the REMOVE_
  // flags of this cache but have nothing to do with them.
  if (objectClass == CKO_PRIVATE_KEY) flags |= 0x10000;
  if (objectClass == CKO_PUBLIC_KEY) flags |= 0x20000;
  // One bit per key-pair slot: key number 3 gives 0x4. Numbers outside 1 to 16 give an empty mask,
  // which also keeps the shift in range.
  const u32 mask = keyNumber >= 1 && keyNumber <= 16 ? 1u << (keyNumber - 1) : 0;
  if (objectClass == CKO_PRIVATE_KEY && keyNumber != 0 && modelFlag != 1) {
    S_DELETE_KEYS keys{1, &keyNumber};
    TokraT_ManTokenParam(static_cast<u32>(object->slot), DELETE_KEYS_PARAM, &keys);
  }
  TokraT_DeleteObject(static_cast<u32>(object->slot), flags, static_cast<u32>(object->tokenIndex), mask);
  // The cache entry goes last, so an exception from the token calls above leaves the handle valid.
  Remove(handle);
}

CK_ULONG CP11ObjectList::ObjectFindInit(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  Lock hold(m_lock);
  // There is one search for the whole process: starting a new one ends the running one and sets
  // the cursor back to 0.
  FindObjectsFinal();
  m_matches.clear();
  // Handles are collected directly rather than through Find, so the number of matches has no upper
  // limit. Objects added later do not join the running search.
  for (const auto& [handle, object] : m_objects)
    if (object->slot == slot && object->Find(templ, count)) m_matches.push_back(handle);
  m_searching = true;
  return count;
}

CK_ULONG CP11ObjectList::FindObjectsInit(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  Lock hold(m_lock);
  u32 kinds = 2;
  TokraT_ManTokenParam(static_cast<u32>(slot), CAPABILITY_PARAM, &kinds);
  const u32 loaded = GetLoadedTypes(slot);
  // Only kinds the token offers and the cache lacks are read: with kinds 3 and loaded 2, missing
  // is 1, the private objects.
  const u32 missing = kinds & ~loaded;
  LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 5, 0, "FindObjectsInit");
  trace("P11 Load: Ready Loaded Type 0x%08X Need to Load 0x%08X\n", loaded, missing);
  if (missing != 0) FindPrepare(slot, missing);
  return ObjectFindInit(slot, templ, count);
}

void CP11ObjectList::FindObejcts(CK_OBJECT_HANDLE* found, CK_ULONG capacity, CK_ULONG* count) {
  Lock hold(m_lock);
  if (count == nullptr || (found == nullptr && capacity > 0)) Raise(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  // With five matches and a capacity of 2, successive calls give 2, 2, 1 and then 0. Without a
  // running search the count is 0 as well.
  CK_ULONG n = 0;
  while (m_searching && n < capacity && m_cursor < m_matches.size()) found[n++] = m_matches[m_cursor++];
  *count = n;
}

void CP11ObjectList::FindObjectsFinal() {
  Lock hold(m_lock);
  m_searching = false;
  m_matches.clear();
  m_cursor = 0;
}

void CP11ObjectList::FindPrepare(CK_SLOT_ID slot, u32 kinds) {
  Lock hold(m_lock);
  // The size first, so the read is bounded by exactly what the store holds.
  u32 total = 0;
  if (u32 result = TokraT_ReadObjectEx(static_cast<u32>(slot), kinds, nullptr, &total); result != 0)
    Raise(result, "ReadObjectEx");
  // An empty answer leaves the kinds unmarked, so the next search asks the token again.
  if (total == 0) return;
  std::vector<u8> records(total);
  if (u32 result = TokraT_ReadObjectEx(static_cast<u32>(slot), kinds, records.data(), &total); result != 0)
    Raise(result, "ReadObjectEx");
  Rebuild(slot, records.data(), total, kinds);
  // Marked only after Rebuild succeeds; if a record is malformed or a recovery raises, the next
  // search reads these kinds again.
  SetLoadedTypes(slot, kinds | GetLoadedTypes(slot));
}

void CP11ObjectList::Rebuild(CK_SLOT_ID slot, const u8* records, u32 length, u32 kinds) {
  Lock hold(m_lock);
  // With kind 1 among those read, the slot's cached private token objects are dropped first, so
  // ones gone from the store do not linger. Session objects stay.
  Remove(slot, 0, kinds | REMOVE_PRIVATE_TOKEN_OBJECTS);
  for (u32 at = 0; at < length;) {
    // Each record has an 8-byte header, with a 16-bit store index at 0 and a 32-bit size at 4,
    // followed by the attributes. A size of 100 moves the position on by 108.
    if (length - at < 8) Raise(TOKRA_ERR_INVALID_DATA, "Invalid Data!");
    u16 index;
    u32 size;
    std::memcpy(&index, records + at, 2);
    std::memcpy(&size, records + at + 4, 4);
    // Compared by subtraction, which cannot wrap because at least 8 bytes are known to remain; at
    // + 8 + size could overflow for a huge size.
    if (size > length - at - 8) Raise(TOKRA_ERR_INVALID_DATA, "Invalid Data!");
    ObjectPtr object = NewObject();
    object->CreateFromTLV(slot, index, records + at + 8, size);
    Add(object);
    at += 8 + size;
  }
  // Recovery waits until all records are cached, since it looks keys up by class and number.
  // Public keys come before private ones, because a private key takes its value from its public
  // partner when it can.
  RecoverContainerNameObject(slot);
  RecoverPublicKeyModulus(slot);
  RecoverPrivateKeyModulus(slot);
}

u32 CP11ObjectList::GetLoadedTypes(CK_SLOT_ID slot) {
  Lock hold(m_lock);
  auto it = m_loaded.find(slot);
  return it == m_loaded.end() ? 0 : it->second;
}

void CP11ObjectList::SetLoadedTypes(CK_SLOT_ID slot, u32 kinds) {
  Lock hold(m_lock);
  m_loaded[slot] = kinds;
}

void CP11ObjectList::RecoverContainerNameObject(CK_SLOT_ID slot) {
  Lock hold(m_lock);
  const std::vector<u8> publicClass = ClassBytes(CKO_PUBLIC_KEY);
  const CK_ATTRIBUTE templ[] = {Entry(CKA_CLASS, publicClass)};
  CK_OBJECT_HANDLE keys[KEYS_PER_SLOT];
  const CK_ULONG n = Find(slot, templ, 1, keys, KEYS_PER_SLOT);
  for (CK_ULONG i = 0; i < n; ++i) {
    // The handles were gathered beforehand, so adding names objects does not disturb this loop.
    // Keys without a digest have nothing to link to and are skipped.
    const std::vector<u8> digest = GetObject(keys[i])->GetValue(CKA_TOKRA_LINK_DIGEST);
    if (!digest.empty()) EnsureNamesObject(slot, digest);
  }
}

std::vector<u8> CP11ObjectList::ExportedModulus(CK_SLOT_ID slot, u8 keyNumber) {
  std::vector<u8> blob(KEY_BLOB_PRIVATE_SIZE);
  u32 length = static_cast<u32>(blob.size());
  TokraT_ExportPairKey(static_cast<u32>(slot), keyNumber, KEY_FLAG_PUBLIC, blob.data(), &length);
  // The mark and minimum length are checked before any field is read from the blob.
  if (length < KEY_BLOB_PUBLIC_SIZE || std::memcmp(blob.data(), "ME 3", 4) != 0)
    Raise(TOKRA_ERR_INVALID_DATA, "Invalid Data!");
  u32 modulusLength;
  std::memcpy(&modulusLength, blob.data() + 4, 4);
  // The modulus starts one third into the blob: at 256 for a length of 768. Its stated length must
  // fit both the rest of the blob and the component limit.
  const u32 start = length / 3;
  if (modulusLength > length - start || modulusLength > COMPONENT_MAX) Raise(TOKRA_ERR_INVALID_DATA, "Invalid Data!");
  return std::vector<u8>(blob.begin() + start, blob.begin() + start + modulusLength);
}

void CP11ObjectList::ForEachKeyWithoutValue(CK_SLOT_ID slot, CK_ULONG objectClass,
                                            const std::function<void(CP11ObjectNode&, u8, CK_ATTRIBUTE_TYPE)>& fill) {
  Lock hold(m_lock);
  const std::vector<u8> classBytes = ClassBytes(objectClass);
  const CK_ATTRIBUTE templ[] = {Entry(CKA_CLASS, classBytes)};
  CK_OBJECT_HANDLE keys[KEYS_PER_SLOT];
  // Works on a list of handles taken first, so fill may search the cache and change the key it is
  // given.
  const CK_ULONG n = Find(slot, templ, 1, keys, KEYS_PER_SLOT);
  for (CK_ULONG i = 0; i < n; ++i) {
    ObjectPtr key = GetObject(keys[i]);
    const u8 number = key->GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0);
    const CK_ATTRIBUTE_TYPE target = IsRsaValueTarget(*key.get()) ? CKA_MODULUS : CKA_EC_POINT;
    if (number != 0 && !key->Has(target)) fill(*key.get(), number, target);
  }
}

void CP11ObjectList::RecoverPublicKeyModulus(CK_SLOT_ID slot) {
  ForEachKeyWithoutValue(slot, CKO_PUBLIC_KEY, [&](CP11ObjectNode& key, u8 number, CK_ATTRIBUTE_TYPE target) {
    const std::vector<u8> value = ExportedModulus(slot, number);
    key.SetValue(target, value.data(), value.size(), true);
  });
}

void CP11ObjectList::RecoverPrivateKeyModulus(CK_SLOT_ID slot) {
  const std::vector<u8> publicClass = ClassBytes(CKO_PUBLIC_KEY);
  ForEachKeyWithoutValue(slot, CKO_PRIVATE_KEY, [&](CP11ObjectNode& key, u8 number, CK_ATTRIBUTE_TYPE target) {
    // The public key of the same token key supplies the value when exactly one is cached.
    const std::vector<u8> numberBytes = {number};
    const CK_ATTRIBUTE pair[] = {Entry(CKA_CLASS, publicClass), Entry(CKA_TOKRA_KEY_NUMBER, numberBytes)};
    CK_OBJECT_HANDLE publicKeys[2];
    std::vector<u8> value;
    // Room for two handles lets one match be told from two. With none or two, or when the public
    // key itself lacks the value, the key is exported from the token instead.
    if (Find(slot, pair, 2, publicKeys, 2) == 1) value = GetObject(publicKeys[0])->GetValue(target);
    if (value.empty()) value = ExportedModulus(slot, number);
    key.SetValue(target, value.data(), value.size(), true);
  });
}

// Builds a bit mask of the key-pair slots that cached keys refer to: numbers 1 and 3 give 0x5. A
// private key and its public partner set the same bit. It sees only what is cached, so kinds not
// yet loaded do not count.
u32 CP11ObjectList::FindPairKeyUsed(CK_SLOT_ID slot) {
  Lock hold(m_lock);
  u32 used = 0;
  for (CK_ULONG objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    const std::vector<u8> classBytes = ClassBytes(objectClass);
    const CK_ATTRIBUTE templ[] = {Entry(CKA_CLASS, classBytes)};
    // Sixteen handles per class, one for each bit of the mask; a seventeenth key of a class makes
    // Find raise.
    CK_OBJECT_HANDLE keys[16];
    const CK_ULONG n = Find(slot, templ, 1, keys, 16);
    for (CK_ULONG i = 0; i < n; ++i) {
      const u8 number = GetObject(keys[i])->GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0);
      if (number >= 1 && number <= 16) used |= 1u << (number - 1);
    }
  }
  return used;
}

}  // namespace Tokra
