// Client of the outside PKCS#11 module that holds the containers and certificates of the tokens: the module
// is loaded once per process by path, and CP11Inter wraps its calls: the few the key-library exports use
// (sessions, container names, container state) and the members for PINs, objects, keys and cryptography of
// a container that the vendor's tools use.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraRecords.h"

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
inline constexpr CK_ULONG P11_MAX_DELETED = 10;  // objects of a container removed by one delete
inline constexpr CK_ULONG P11_MAX_LISTED = 100;  // objects listed by one enumeration
inline constexpr char P11_PUBLIC_LABEL[] = "pubkey";
inline constexpr char P11_PRIVATE_LABEL[] = "prikey";
inline constexpr u32 P11_ENCODE_TYPE_PARAM = 24;   // device parameter: the token's encoding type
inline constexpr u32 P11_HIP_VERIFY_PARAM = 111;   // device parameter: PIN entry on the token
inline constexpr u32 P11_HIP_NOT_SUPPORTED = 0xE011FFFF;
// The vendor's modules name their maker so in C_GetInfo (blank- or zero-padded); only such a module carries
// the two vendor functions after its function list.
inline constexpr char P11_VENDOR_MANUFACTURER[] = "Karnelo Corporation";
// What a module may answer beyond the data it was given: a one-call operation's output (a signature, a
// padded block, a digest) and a PKCS#7 packing (signatures and certificates around the data).
inline constexpr u32 P11_OUTPUT_SLACK = 64 * 1024;
inline constexpr u32 P11_PACKAGE_SLACK = 1024 * 1024;
inline constexpr u32 P11_MAX_CERT = 0xFFFF;  // a certificate record's length field

// The vendor's function list continues after C_WaitForSlotEvent with two functions for PKCS#7 packaging:
// the first packs data into PKCS#7 (a null output asks for the size), the second converts that packing into
// the form handed to the caller.
using CK_C_PackageP7 = CK_RV (*)(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                                 CK_ULONG_PTR outLength);
using CK_C_ConvertP7 = CK_RV (*)(CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
struct P11VendorFunctions {
  CK_C_PackageP7 package;
  CK_C_ConvertP7 convert;
};

// A container and one of its key specs (1 or 2): the vendor attributes that pick its objects.
struct P11Container {
  std::string_view name;
  u8 keySpec = 1;
};

// The parts of an RSA private key, big-endian without sign bytes.
struct P11RsaKey {
  std::vector<u8> modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
  // Overwrites the private parts (d, p, q and the CRT values).
  void Wipe();
};

// The one check of every output a module hands back to a caller: `answered` is what the module answered (a
// length in bytes, or a count of handles or slot ids) for an output with `room` it was given, or for none
// when `query`. A success within the room, a size query, and "too small" for a need beyond the room set
// *length to the answer and pass the module's result on; any other answered length (beyond the room, beyond
// 32 bits, a "too small" for a need that fits) is CKR_GENERAL_ERROR. Other failures pass on as they are.
CK_RV P11HandOut(CK_RV rv, bool query, CK_ULONG room, CK_ULONG answered, u32* length);

// Loads the module once: the path must name a file that neither it nor its folder can be changed by
// anyone but root or the calling user. A failed load is tried again at the next call. At unload (process
// exit or dlclose of this library) the module is finalised, then closed.
class CInsideP11Load {
 public:
  static CK_FUNCTION_LIST* Init(const std::string& path);
  static CK_FUNCTION_LIST* FunctionList();
  // The vendor's two functions of the loaded module: both null unless its C_GetInfo names the vendor as
  // its maker, the bytes after its list lie inside one readable loadable segment of the image that holds the
  // list (the loaded module's own), and both point into an executable segment of that image; nothing past the
  // standard list is read from any other module.
  static P11VendorFunctions VendorFunctions();
  // For tests and fuzzing: takes the list as the loaded module (no library), initialised and examined like
  // one; Unload finalises it.
  static void Attach(CK_FUNCTION_LIST* list);
  // For tests: finalises and closes the module now.
  static void Unload();
};

// The path with every link resolved when the file it names and that file's folder are owned by root or the
// calling user and writable by no one else; empty otherwise.
std::string TrustedModulePath(const std::string& path);
// True when TrustedModulePath finds the file trusted.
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

// dlopen, with the flags, of the file that TrustedModulePath checked (its resolved path, so a link repointed
// after the check changes nothing); null, with a trace line that says which library is missing, why, and
// what fails without it. For tests, afterCheck runs between the check and the load.
void* LoadOutsideLibrary(const OutsideLibrary& library, const std::string& path, int flags,
                         const std::function<void()>& afterCheck = {});
// The trace line of a library that was loaded but lacks what the key library calls.
void TraceUnusableLibrary(const OutsideLibrary& library, const std::string& path, const char* lacking);

// Every member answers CKR_GENERAL_ERROR when no module is loaded, else the module's result. Outputs are a
// buffer and a length that is the capacity in and the length out; a null buffer asks for the length, and a
// buffer too small answers CKR_BUFFER_TOO_SMALL with the length needed.
class CP11Inter {
 public:
  // Slot 0: no module and no session yet (Init loads it). Another slot: the loaded module and a session
  // opened on that slot.
  explicit CP11Inter(CK_SLOT_ID slot = 0);
  ~CP11Inter();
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

  // Slots with a token; *count is the room in and the number out.
  u32 GetSlotList(CK_SLOT_ID* slots, u32* count);
  // True when the session runs user functions (the user is logged in).
  bool IsLogin();
  // A user already logged in counts as success.
  u32 Login(std::string_view pin);
  u32 Logout();
  u32 SetPIN(std::string_view oldPin, std::string_view newPin);

  // Data objects of a container: one per container and key spec, holding a subject and a value.
  u32 CreateObject(const P11Container& container, const u8* subject, u32 subjectLength, const u8* value,
                   u32 valueLength);
  u32 DeleteObject(const P11Container& container);
  u32 ReadObject(const P11Container& container, u8* subject, u32* subjectLength, u8* value, u32* valueLength);
  // The container names of the data objects of the key spec, as records [length u16 big-endian][name].
  u32 EnumObjects(u8 keySpec, u8* buffer, u32* length);

  // Session keys: secret keys of the session whose value can be read, and ciphers with them; with a part
  // length the data goes through the multi-part calls in parts of that length, else in one call.
  u32 GenerateKey(CK_MECHANISM_TYPE mechanism, u32 valueLength, CK_OBJECT_HANDLE* key);
  u32 ExportSessionKey(CK_OBJECT_HANDLE key, u8* value, u32* length);
  u32 ImportSessionKey(CK_KEY_TYPE type, const u8* value, u32 length, CK_OBJECT_HANDLE* key);
  u32 DevCipherEncrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in, u32 inLength, u8* out,
                       u32* outLength, u32 partLength = 0);
  u32 DevCipherDecrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in, u32 inLength, u8* out,
                       u32* outLength, u32 partLength = 0);

  // RSA key pairs of a container, labelled "pubkey" and "prikey". Generating or importing replaces the
  // container's keys of that kind.
  u32 GenerateKeyPair(const P11Container& container, u32 modulusBits);
  u32 DeleteKeyPair(const P11Container& container);
  u32 ImportPriKey(const P11Container& container, const P11RsaKey& key);
  u32 ImportPubKey(const P11Container& container, const u8* modulus, u32 modulusLength, const u8* exponent,
                   u32 exponentLength);
  u32 GetPubKeyInfo(const P11Container& container, u8* modulus, u32* modulusLength, u8* exponent,
                    u32* exponentLength);
  // With the container's public key (Encrypt, Verify) or private key (Decrypt, Sign); CKR_DATA_INVALID
  // unless the container holds exactly one such key.
  u32 Encrypt(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out,
              u32* outLength);
  u32 Decrypt(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out,
              u32* outLength);
  u32 Sign(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out,
           u32* outLength);
  u32 Verify(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength,
             const u8* signature, u32 signatureLength);

  // X.509 certificates of a container (DER); importing replaces the container's certificate.
  u32 ImportCert(const P11Container& container, const u8* der, u32 length);
  u32 DeleteCert(const P11Container& container);
  u32 ExportCert(const P11Container& container, u8* der, u32* length);
  // The certificate and the RSA private key of a PKCS#12 file: the certificate is imported first and removed
  // again when the key cannot be. CKR_DATA_INVALID when the file or its password is wrong.
  u32 ImportP12Cert(const P11Container& container, const u8* p12, u32 length, const char* password);
  // The id (CKA_ID) of the container's private key.
  u32 GetKeyPairId(const P11Container& container, u8* id, u32* length);
  // Every certificate as a record [key spec u8][name length u16][name][certificate length u16][DER], lengths
  // big-endian, in the module's order.
  u32 GetTokraCerts(u8* buffer, u32* length);
  u32 Digest(CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out, u32* outLength);
  u32 WaitforSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);
  // The data packed into PKCS#7 by the module's first vendor function, converted by its second;
  // CKR_FUNCTION_NOT_SUPPORTED for a module that is not the vendor's. *outLength and a null output follow the
  // length convention above for the converted output. A packing that grew between its size query and the
  // packing is packed once more into the size it names then (within the bound); one that grows again is a
  // general error.
  u32 PackageP7(const u8* data, u32 length, u8* out, u32* outLength);

  u32 GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  // Through the key library's own provider: the device configuration record, the encoding type (device
  // parameter 24, one byte), and PIN entry on the token (device parameter 111, for model "4725" only).
  u32 GetDeviceInfo(CK_SLOT_ID slot, S_DEV_CONFIG* config);
  u32 GetEncodeType(CK_SLOT_ID slot, u32* value);
  u32 HipVerifyPin(CK_SLOT_ID slot);

 private:
  CK_RV Find(CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* found, CK_ULONG room, CK_ULONG* foundCount);
  // The one object of the class in the container: CKR_DATA_INVALID when there is none or more than one.
  CK_RV FindOne(CK_OBJECT_CLASS objectClass, const P11Container& container, CK_OBJECT_HANDLE* object);
  // Destroys the container's objects of the class (at most P11_MAX_DELETED).
  CK_RV DestroyAll(CK_OBJECT_CLASS objectClass, const P11Container& container);
  // Reads the attribute into out under the length convention above; a value rewritten between its size query
  // and its read answers CKR_BUFFER_TOO_SMALL with the new length when it outgrew the room.
  CK_RV ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u8* out, u32* length);
  // The attribute's whole value (sized, then read, again when it changed between the two); CKR_GENERAL_ERROR
  // when it is longer than the limit.
  CK_RV ReadValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32 limit, std::vector<u8>* value);
  // The attribute's length (a size query).
  CK_RV SizeOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32* length);
  // Reads the attribute into out with the room *length (its length out); CKR_BUFFER_TOO_SMALL with the new
  // length when it was rewritten since it was sized and outgrew the room.
  CK_RV ReadSized(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u8* out, u32* length);
  // One read of the attribute into a room of fixed size.
  CK_RV ReadInto(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* room, u32 size, u32* length);
  // Creates a token object of the class in the container, after removing the container's objects of that class.
  CK_RV Replace(const P11Container& container, CK_OBJECT_CLASS objectClass, std::vector<CK_ATTRIBUTE> extra);
  CK_RV RsaOperation(const P11Container& container, bool usePrivate, CK_MECHANISM_TYPE mechanism,
                     CK_C_EncryptInit init, CK_C_Encrypt run, const u8* in, u32 inLength, u8* out, u32* outLength);
  CK_RV SessionCipher(bool encrypt, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in,
                      u32 inLength, u8* out, u32* outLength);
  CK_RV SessionCipherParts(bool encrypt, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in,
                           u32 inLength, u8* out, u32* outLength, u32 partLength);
  // Copies the bytes out under the length convention above.
  static CK_RV CopyOut(const std::vector<u8>& bytes, u8* out, u32* length);
  // Records [length u16 big-endian][bytes] of the attribute of every object the template finds.
  CK_RV ListAttribute(CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type, u8* buffer, u32* length);

  CK_FUNCTION_LIST* m_list = nullptr;
  P11VendorFunctions m_vendor{};
  CK_SESSION_HANDLE m_session = 0;
};

}  // namespace Tokra
