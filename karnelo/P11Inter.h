// Client of the outside PKCS#11 module that holds the containers and certificates of the tokens: the module
// is loaded once per process by path, and CP11Inter wraps the few module calls the key-library exports use.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// Vendor attributes the module keeps on names objects, keys and certificates.
inline constexpr CK_ATTRIBUTE_TYPE P11_ATTR_KEY_FLAG = 0x80000002;
inline constexpr CK_ATTRIBUTE_TYPE P11_ATTR_KEY_SPEC = 0x80000003;
inline constexpr CK_ATTRIBUTE_TYPE P11_ATTR_CONTAINER = 0x80000004;
inline constexpr CK_ATTRIBUTE_TYPE P11_ATTR_KEY_NUMBER = 0x80000006;
inline constexpr CK_FLAGS P11_SESSION_FLAGS = 0x80010006;  // serial, read-write, and the vendor's bits
inline constexpr char P11_NAMES_VALUE[] = "tokra-names";    // with its NUL: 12 bytes
inline constexpr u32 P11_MAX_NAMES = 100;
inline constexpr u32 P11_NAME_ROOM = 128;
inline constexpr u32 P11_PUBLIC_ROOM = 512;

// Loads the module once: the path must name a file that neither it nor its folder can be changed by
// anyone but root or the calling user. A failed load is tried again at the next call. At unload (process
// exit or dlclose of this library) the module is finalised, then closed.
class CInsideP11Load {
 public:
  static CK_FUNCTION_LIST* Init(const std::string& path);
  static CK_FUNCTION_LIST* FunctionList();
  // For tests: finalises and closes the module now.
  static void Unload();
};

// True when the file and its folder are owned by root or the calling user and writable by no one else.
bool ModuleFileIsTrusted(const std::string& path);

// An outside library the key library loads by path, as its trace names it when it cannot be loaded.
struct OutsideLibrary {
  const char* name;     // what it is
  const char* setting;  // the setting that names its path
  const char* without;  // what fails without it
};
inline constexpr OutsideLibrary OUTSIDE_PKCS11_MODULE = {"PKCS#11 module", "pkcs11_module",
                                                         "certificate count and details answer 0"};
inline constexpr OutsideLibrary OUTSIDE_PINPAD_LIBRARY = {"PIN-pad library", "pinpad_library",
                                                          "every button confirmation on the token fails"};

// dlopen of a trusted file with the flags; null, with a trace line that says which library is missing, why,
// and what fails without it.
void* LoadOutsideLibrary(const OutsideLibrary& library, const std::string& path, int flags);
// The trace line of a library that was loaded but lacks what the key library calls.
void TraceUnusableLibrary(const OutsideLibrary& library, const std::string& path, const char* lacking);

class CP11Inter {
 public:
  CP11Inter() = default;
  CP11Inter(const CP11Inter&) = delete;
  CP11Inter& operator=(const CP11Inter&) = delete;

  // 0, or CKR_GENERAL_ERROR when the module is not available.
  u32 Init(const std::string& path);
  bool Loaded() const { return m_list != nullptr; }

  u32 OpenSession(CK_SLOT_ID slot);
  u32 CloseSession();
  // Container names as records [length u16 big-endian][name], each once, in the module's order. *length is
  // the capacity in and the used (or, with CKR_BUFFER_TOO_SMALL or a null buffer, the needed) length out.
  u32 EnumNames(u8* buffer, u32* length);
  // The private key of the container with that key spec: CKR_DATA_INVALID unless exactly one is
  // found. Fills the flag, the algorithm (1 RSA, 2 EC), the number (when asked), the public value (the EC
  // point without its format byte; *keyLength capacity in, length out) and the certificate of the same
  // container and key spec (*certLength capacity in, length out; 0 when there is none).
  u32 GetContainerState(const u8* name, u32 nameLength, u8 keySpec, u32* flag, u32* algorithm, u32* number,
                        u8* key, u32* keyLength, u8* cert, u32* certLength);

 private:
  CK_RV Find(CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* found, CK_ULONG room, CK_ULONG* foundCount);
  CK_FUNCTION_LIST* m_list = nullptr;
  CK_SESSION_HANDLE m_session = 0;
};

}  // namespace Tokra
