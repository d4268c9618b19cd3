#include "karnelo/P11Inter.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "karnelo/Bin/LGN30/lgntrace.h"
#include "platform/text/shown_in_log.h"

namespace Tokra {

namespace {

std::mutex g_loadLock;
void* g_module = nullptr;
CK_FUNCTION_LIST* g_list = nullptr;
P11VendorFunctions g_vendor{};
bool g_unloadRegistered = false;

bool OwnedAndClosed(const struct stat& info) {
  return (info.st_uid == 0 || info.st_uid == getuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void UnloadLocked() {
  if (g_list != nullptr && g_list->C_Finalize != nullptr) g_list->C_Finalize(nullptr);
  if (g_module != nullptr) dlclose(g_module);
  g_module = nullptr;
  g_list = nullptr;
  g_vendor = {};
}

// True when the blank- or zero-padded text field holds the text.
bool PaddedFieldIs(const CK_UTF8CHAR* field, size_t size, std::string_view text) {
  if (text.size() > size || std::memcmp(field, text.data(), text.size()) != 0) return false;
  for (size_t i = text.size(); i < size; ++i)
    if (field[i] != ' ' && field[i] != 0) return false;
  return true;
}

// True when [address, address + size) lies inside one loadable segment of the image that has all the
// flags (PF_R, PF_X) of `flags`. A gap between two segments belongs to the image's mapping, but the loader
// maps it with no access, so an address there is in no segment.
bool InOneSegment(const dl_phdr_info& image, uintptr_t address, size_t size, ElfW(Word) flags) {
  for (ElfW(Half) i = 0; i < image.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = image.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & flags) != flags) continue;
    const uintptr_t start = image.dlpi_addr + segment.p_vaddr;
    if (address < start) continue;
    const uintptr_t offset = address - start;
    if (offset <= segment.p_memsz && size <= segment.p_memsz - offset) return true;
  }
  return false;
}

const void* DynamicSectionOf(const dl_phdr_info& image) {
  for (ElfW(Half) i = 0; i < image.dlpi_phnum; ++i)
    if (image.dlpi_phdr[i].p_type == PT_DYNAMIC)
      return reinterpret_cast<const void*>(image.dlpi_addr + image.dlpi_phdr[i].p_vaddr);
  return nullptr;
}

// The loaded object (program or library) whose mapped image holds the address, or null for memory outside
// every image.
const link_map* ImageOf(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
  return map;
}

// The vendor's two functions after a list, looked up in the program headers of the image that holds the list,
// under the loader's lock (no image goes away meanwhile).
struct VendorLookup {
  const CK_FUNCTION_LIST* list;
  const link_map* image;
  P11VendorFunctions found{};
};

int FindVendorFunctions(dl_phdr_info* image, size_t, void* data) {
  auto* lookup = static_cast<VendorLookup*>(data);
  if (image->dlpi_addr != lookup->image->l_addr || DynamicSectionOf(*image) != lookup->image->l_ld) return 0;
  // The bytes after the list are read only when they lie in one readable segment, and taken only when both
  // point into the image's code: any other bytes there are not the vendor's functions.
  const uintptr_t after = reinterpret_cast<uintptr_t>(lookup->list) + sizeof(CK_FUNCTION_LIST);
  if (!InOneSegment(*image, after, sizeof(P11VendorFunctions), PF_R)) return 1;
  P11VendorFunctions read{};
  std::memcpy(&read, reinterpret_cast<const void*>(after), sizeof read);
  if (InOneSegment(*image, reinterpret_cast<uintptr_t>(read.package), 1, PF_X) &&
      InOneSegment(*image, reinterpret_cast<uintptr_t>(read.convert), 1, PF_X))
    lookup->found = read;
  return 1;
}

// The vendor's two functions behind the list, or both null: the list must lie in the image of the loaded
// module (of any object, for an attached list), and the pointers after it as FindVendorFunctions checks.
P11VendorFunctions VendorFunctionsAfter(const CK_FUNCTION_LIST* list) {
  const link_map* owner = ImageOf(list);
  if (owner == nullptr) return {};
  if (g_module != nullptr) {
    link_map* module = nullptr;
    if (dlinfo(g_module, RTLD_DI_LINKMAP, &module) != 0 || module != owner) return {};
  }
  VendorLookup lookup{list, owner};
  dl_iterate_phdr(FindVendorFunctions, &lookup);
  return lookup.found;
}

// Initialises the module's list and keeps it as the loaded one. Only a module whose C_GetInfo names the
// vendor as its maker has the vendor's two functions behind its list; that is read once, here.
void AdoptLocked(CK_FUNCTION_LIST* list) {
  list->C_Initialize(nullptr);
  g_list = list;
  g_vendor = {};
  CK_INFO info{};
  if (list->C_GetInfo != nullptr && list->C_GetInfo(&info) == CKR_OK &&
      PaddedFieldIs(info.manufacturerID, sizeof info.manufacturerID, P11_VENDOR_MANUFACTURER))
    g_vendor = VendorFunctionsAfter(list);
}

// Registered after the module is loaded, so it runs before the module's own exit handlers, and with this
// library's handle, so a dlclose of this library runs it too.
void UnloadAtExit() {
  std::lock_guard<std::mutex> hold(g_loadLock);
  UnloadLocked();
}

}  // namespace

std::string TrustedModulePath(const std::string& path) {
  char real[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), real) == nullptr) return {};
  struct stat file {};
  if (stat(real, &file) != 0 || !S_ISREG(file.st_mode) || !OwnedAndClosed(file)) return {};
  std::string folder(real);
  folder.erase(folder.find_last_of('/') + 1);
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !OwnedAndClosed(dir)) return {};
  return real;
}

bool ModuleFileIsTrusted(const std::string& path) { return !TrustedModulePath(path).empty(); }

void* LoadOutsideLibrary(const OutsideLibrary& library, const std::string& path, int flags,
                         const std::function<void()>& afterCheck) {
  const LGN::CTraceFileAndLineInfo trace(__FILE__, __LINE__);
  // The file checked is the one loaded: the resolved path has no link left that anyone could repoint, and
  // only root or the user can change the folder it names.
  const std::string checked = TrustedModulePath(path);
  if (checked.empty()) {
    trace(LGN::lgnTraceGeneral, 1,
          "outside %s not loaded (setting %s): %s is missing, or it or its folder is writable by others; %s\n",
          library.name, library.setting, path.c_str(), library.without);
    return nullptr;
  }
  if (afterCheck) afterCheck();
  void* handle = dlopen(checked.c_str(), flags);
  if (handle == nullptr) {
    const char* error = dlerror();
    trace(LGN::lgnTraceGeneral, 1, "outside %s not loaded (setting %s): %s; %s\n", library.name, library.setting,
          error != nullptr ? talv::text::ShownInLog(error, PATH_MAX).c_str() : path.c_str(), library.without);
  }
  return handle;
}

void TraceUnusableLibrary(const OutsideLibrary& library, const std::string& path, const char* lacking) {
  LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::lgnTraceGeneral, 1,
                                                 "outside %s %s (setting %s) lacks %s; %s\n", library.name,
                                                 path.c_str(), library.setting, lacking, library.without);
}

CK_FUNCTION_LIST* CInsideP11Load::Init(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_loadLock);
  if (g_list != nullptr) return g_list;
  void* module = LoadOutsideLibrary(OUTSIDE_PKCS11_MODULE, path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST* list = nullptr;
  if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr || list->C_Initialize == nullptr) {
    TraceUnusableLibrary(OUTSIDE_PKCS11_MODULE, path, "a usable C_GetFunctionList");
    dlclose(module);
    return nullptr;
  }
  g_module = module;
  AdoptLocked(list);
  if (!g_unloadRegistered) g_unloadRegistered = std::atexit(UnloadAtExit) == 0;
  return g_list;
}

CK_FUNCTION_LIST* CInsideP11Load::FunctionList() {
  std::lock_guard<std::mutex> hold(g_loadLock);
  return g_list;
}

P11VendorFunctions CInsideP11Load::VendorFunctions() {
  std::lock_guard<std::mutex> hold(g_loadLock);
  return g_vendor;
}

void CInsideP11Load::Attach(CK_FUNCTION_LIST* list) {
  std::lock_guard<std::mutex> hold(g_loadLock);
  UnloadLocked();
  if (list != nullptr && list->C_Initialize != nullptr) AdoptLocked(list);
}

void CInsideP11Load::Unload() {
  std::lock_guard<std::mutex> hold(g_loadLock);
  UnloadLocked();
}

CP11Inter::CP11Inter(CK_SLOT_ID slot) {
  if (slot == 0) return;
  m_list = CInsideP11Load::FunctionList();
  m_vendor = CInsideP11Load::VendorFunctions();
  OpenSession(slot);
}

CP11Inter::~CP11Inter() {
  // Only while the module this client used is still the loaded one.
  if (m_session != 0 && m_list != nullptr && CInsideP11Load::FunctionList() == m_list) CloseSession();
}

u32 CP11Inter::Init(const std::string& path) {
  m_list = CInsideP11Load::Init(path);
  m_vendor = CInsideP11Load::VendorFunctions();
  return m_list != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
}

u32 CP11Inter::OpenSession(CK_SLOT_ID slot) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = m_list->C_OpenSession(slot, P11_SESSION_FLAGS, nullptr, nullptr, &session);
  if (rv == CKR_OK) m_session = session;
  return static_cast<u32>(rv);
}

u32 CP11Inter::CloseSession() {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = m_list->C_CloseSession(m_session);
  m_session = 0;
  return static_cast<u32>(rv);
}

CK_RV P11HandOut(CK_RV rv, bool query, CK_ULONG room, CK_ULONG answered, u32* length) {
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return rv;
  if (answered > UINT32_MAX) return CKR_GENERAL_ERROR;
  const bool fits = answered <= room;
  if (rv == CKR_OK ? !query && !fits : query || fits) return CKR_GENERAL_ERROR;
  *length = static_cast<u32>(answered);
  return rv;
}

CK_RV CP11Inter::Find(CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* found, CK_ULONG room,
                      CK_ULONG* foundCount) {
  *foundCount = 0;
  CK_RV rv = m_list->C_FindObjectsInit(m_session, templ, count);
  if (rv != CKR_OK) return rv;
  CK_ULONG answered = 0;
  rv = m_list->C_FindObjects(m_session, found, room, &answered);
  const CK_RV final = m_list->C_FindObjectsFinal(m_session);
  u32 n = 0;
  // A count beyond the room is an error; "too small" is no answer of C_FindObjects.
  rv = P11HandOut(rv == CKR_BUFFER_TOO_SMALL ? CKR_GENERAL_ERROR : rv, false, room, answered, &n);
  if (rv != CKR_OK) return rv;
  *foundCount = n;
  return final;
}

CK_RV CP11Inter::FindOne(CK_OBJECT_CLASS objectClass, const P11Container& container, CK_OBJECT_HANDLE* object) {
  u8 keySpec = container.keySpec;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                          {P11_ATTR_CONTAINER, const_cast<char*>(container.name.data()), container.name.size()},
                          {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  CK_OBJECT_HANDLE found[2];
  CK_ULONG count = 0;
  if (CK_RV rv = Find(templ, 3, found, 2, &count); rv != CKR_OK) return rv;
  if (count != 1) return CKR_DATA_INVALID;
  *object = found[0];
  return CKR_OK;
}

CK_RV CP11Inter::DestroyAll(CK_OBJECT_CLASS objectClass, const P11Container& container) {
  u8 keySpec = container.keySpec;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                          {P11_ATTR_CONTAINER, const_cast<char*>(container.name.data()), container.name.size()},
                          {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  CK_OBJECT_HANDLE found[P11_MAX_DELETED];
  CK_ULONG count = 0;
  if (CK_RV rv = Find(templ, 3, found, P11_MAX_DELETED, &count); rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (CK_RV rv = m_list->C_DestroyObject(m_session, found[i]); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CP11Inter::SizeOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32* length) {
  CK_ATTRIBUTE size = {type, nullptr, 0};
  const CK_RV rv = m_list->C_GetAttributeValue(m_session, object, &size, 1);
  return P11HandOut(rv, true, 0, size.ulValueLen, length);
}

CK_RV CP11Inter::ReadSized(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u8* out, u32* length) {
  const u32 room = *length;
  CK_ATTRIBUTE read = {type, out, room};
  const CK_RV rv = m_list->C_GetAttributeValue(m_session, object, &read, 1);
  if (rv != CKR_BUFFER_TOO_SMALL) return P11HandOut(rv, false, room, read.ulValueLen, length);
  // Rewritten since it was sized (a read that finds the room too small answers no length): size it again.
  u32 needed = 0;
  if (CK_RV again = SizeOf(object, type, &needed); again != CKR_OK) return again;
  return P11HandOut(CKR_BUFFER_TOO_SMALL, false, room, needed, length);
}

CK_RV CP11Inter::ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u8* out, u32* length) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  u32 needed = 0;
  if (CK_RV rv = SizeOf(object, type, &needed); rv != CKR_OK) return rv;
  if (out == nullptr || needed > *length) {
    *length = needed;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  return ReadSized(object, type, out, length);
}

CK_RV CP11Inter::ReadValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32 limit, std::vector<u8>* value) {
  u32 length = 0;
  CK_RV rv = SizeOf(object, type, &length);
  // Twice at most: a value rewritten between its size query and its read is sized again once.
  for (int attempt = 0; attempt < 2 && rv == CKR_OK; ++attempt) {
    if (length > limit) return CKR_GENERAL_ERROR;
    value->assign(length, 0);
    if (length == 0) return CKR_OK;  // nothing to read, and no buffer to read it into
    rv = ReadSized(object, type, value->data(), &length);
    if (rv == CKR_OK) {
      value->resize(length);
      return CKR_OK;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) rv = CKR_OK;
  }
  value->clear();
  return rv == CKR_OK ? CKR_GENERAL_ERROR : rv;
}

CK_RV CP11Inter::ReadInto(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* room, u32 size, u32* length) {
  CK_ATTRIBUTE read = {type, room, size};
  const CK_RV rv = m_list->C_GetAttributeValue(m_session, object, &read, 1);
  // An attribute read that finds the room too small answers no length.
  if (rv == CKR_BUFFER_TOO_SMALL) return rv;
  return P11HandOut(rv, false, size, read.ulValueLen, length);
}

CK_RV CP11Inter::Replace(const P11Container& container, CK_OBJECT_CLASS objectClass,
                         std::vector<CK_ATTRIBUTE> extra) {
  if (CK_RV rv = DestroyAll(objectClass, container); rv != CKR_OK) return rv;
  u8 keySpec = container.keySpec;
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> templ = {
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {P11_ATTR_CONTAINER, const_cast<char*>(container.name.data()), container.name.size()},
      {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  templ.insert(templ.end(), extra.begin(), extra.end());
  CK_OBJECT_HANDLE made = 0;
  return m_list->C_CreateObject(m_session, templ.data(), templ.size(), &made);
}

CK_RV CP11Inter::CopyOut(const std::vector<u8>& bytes, u8* out, u32* length) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const bool query = out == nullptr;
  const CK_ULONG room = query ? 0 : *length;
  const CK_RV rv = P11HandOut(query || bytes.size() <= room ? CKR_OK : CKR_BUFFER_TOO_SMALL, query, room,
                              bytes.size(), length);
  if (rv == CKR_OK && !query && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return rv;
}

// Records [length u16 big-endian][bytes] of the items.
static std::vector<u8> Records(const std::vector<std::string>& items) {
  std::vector<u8> records;
  for (const std::string& item : items) {
    records.push_back(static_cast<u8>(item.size() >> 8));
    records.push_back(static_cast<u8>(item.size()));
    records.insert(records.end(), item.begin(), item.end());
  }
  return records;
}

CK_RV CP11Inter::ListAttribute(CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type, u8* buffer,
                               u32* length) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<CK_OBJECT_HANDLE> found(P11_MAX_LISTED);
  CK_ULONG foundCount = 0;
  if (CK_RV rv = Find(templ, count, found.data(), P11_MAX_LISTED, &foundCount); rv != CKR_OK) return rv;
  std::vector<std::string> items;
  for (CK_ULONG i = 0; i < foundCount; ++i) {
    u8 value[P11_NAME_ROOM];
    u32 n = 0;
    if (ReadInto(found[i], type, value, sizeof value, &n) == CKR_OK)
      items.emplace_back(reinterpret_cast<const char*>(value), n);
  }
  return CopyOut(Records(items), buffer, length);
}

u32 CP11Inter::EnumNames(u8* buffer, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                          {CKA_VALUE, const_cast<char*>(P11_NAMES_VALUE), sizeof P11_NAMES_VALUE}};
  CK_OBJECT_HANDLE found[P11_MAX_NAMES];
  CK_ULONG foundCount = 0;
  if (CK_RV rv = Find(templ, 2, found, P11_MAX_NAMES, &foundCount); rv != CKR_OK) return static_cast<u32>(rv);

  std::vector<std::string> names;
  for (CK_ULONG i = 0; i < foundCount; ++i) {
    u8 name[P11_NAME_ROOM];
    u32 n = 0;
    if (ReadInto(found[i], P11_ATTR_CONTAINER, name, sizeof name, &n) != CKR_OK) continue;
    std::string text(reinterpret_cast<const char*>(name), n);
    bool seen = false;
    for (const std::string& kept : names) seen = seen || kept == text;
    if (!seen) names.push_back(std::move(text));
  }
  return static_cast<u32>(CopyOut(Records(names), buffer, length));
}

u32 CP11Inter::GetContainerState(const u8* name, u32 nameLength, u8 keySpec, u32* flag, u32* algorithm,
                                 u32* number, u8* key, u32* keyLength, u8* cert, u32* certLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {P11_ATTR_CONTAINER, const_cast<u8*>(name), nameLength},
                                {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  CK_OBJECT_HANDLE keys[2];
  CK_ULONG keyCount = 0;
  if (CK_RV rv = Find(keyTemplate, 3, keys, 2, &keyCount); rv != CKR_OK) return static_cast<u32>(rv);
  if (keyCount != 1) return CKR_DATA_INVALID;

  CK_KEY_TYPE keyType = 0;
  CK_ATTRIBUTE typeRead = {CKA_KEY_TYPE, &keyType, sizeof keyType};
  m_list->C_GetAttributeValue(m_session, keys[0], &typeRead, 1);
  const bool ec = keyType == CKK_EC;
  if (algorithm != nullptr) *algorithm = ec ? 2 : 1;
  if (number != nullptr) {
    u32 value = 0;
    CK_ATTRIBUTE read = {P11_ATTR_KEY_NUMBER, &value, sizeof value};
    if (m_list->C_GetAttributeValue(m_session, keys[0], &read, 1) == CKR_OK) *number = value;
  }
  if (flag != nullptr) {
    u8 value = 0;
    CK_ATTRIBUTE read = {P11_ATTR_KEY_FLAG, &value, 1};
    if (m_list->C_GetAttributeValue(m_session, keys[0], &read, 1) == CKR_OK) *flag = value;
  }
  if (key != nullptr && keyLength != nullptr) {
    const u32 room = *keyLength;
    *keyLength = 0;
    u8 work[P11_PUBLIC_ROOM];
    u32 read = 0;
    if (ReadInto(keys[0], ec ? CKA_EC_POINT : CKA_MODULUS, work, sizeof work, &read) == CKR_OK) {
      const u32 skip = ec && read > 0 ? 1 : 0;
      const u32 n = read - skip;
      if (n > room) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(key, work + skip, n);
      *keyLength = n;
    }
  }
  if (cert != nullptr && certLength != nullptr) {
    const u32 room = *certLength;
    *certLength = 0;
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                   {P11_ATTR_KEY_SPEC, &keySpec, 1},
                                   {P11_ATTR_CONTAINER, const_cast<u8*>(name), nameLength}};
    CK_OBJECT_HANDLE certs[2];
    CK_ULONG certCount = 0;
    if (CK_RV rv = Find(certTemplate, 3, certs, 2, &certCount); rv != CKR_OK) return static_cast<u32>(rv);
    if (certCount > 0) {
      u32 read = 0;
      if (CK_RV rv = ReadInto(certs[0], CKA_VALUE, cert, room, &read); rv != CKR_OK) return static_cast<u32>(rv);
      *certLength = read;
    }
  }
  return CKR_OK;
}

}  // namespace Tokra
