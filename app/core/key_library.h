#pragma once
// The vendors' key libraries: which file belongs to which key-type code, and the functions of the key-library
// interface that every one of them exports.
#include <filesystem>
#include <string_view>

namespace orvessa {

struct KeyVendor {
  int code;                 // the key-type code
  const char* file;         // the library file in the Resources folder
  const char* displayName;  // what the page shows
};

// Detection asks the vendors in this order; Karnelo (3) comes last, on a probe thread.
inline constexpr KeyVendor kKeyVendors[] = {{2, "libVEMOUkeyAPI.so", "Vemora"},
                                            {0, "libTALV_BK_Gatewell3000.so", "Brennik"},
                                            {1, "libXNTALV.so", "Selvane"},
                                            {4, "libtalvHelper.so", "Qeltovan"},
                                            {3, "KRN_TALV_Dll.so", "Karnelo"}};
inline constexpr int kKarnelo = 3;
inline constexpr int kNoKey = -1;

const KeyVendor* keyVendor(int code);

// The interface's functions, as the libraries export them.
using GetKeyTypeFunction = int (*)();
using GetTokenNameFunction = int (*)(char* label);
using GetCertCountFunction = int (*)();
// ChangePIN (oldPin, newPin, int* triesLeft) and SetTokenName (newName, pin) take their texts as char* in
// KRN_TALV_Dll and as const char* in the other libraries.
// GetCertInfo (int index, char* issuer, char* subject, char* serial, char* notBefore, char* notAfter),
// JudgeServiceState () and DriversInstalled (char* version) answer yes or no in the low byte of their result:
// KRN_TALV_Dll defines them returning bool, the other libraries int.

// A present key: GetKeyType's result, taken as unsigned, is 0 (personal) or 1 (corporate).
inline bool isKeyPresent(int keyType) { return static_cast<unsigned>(keyType) <= 1u; }

// dlopen in lazy binding mode; null when the file does not load.
void* openKeyLibrary(const std::filesystem::path& file);
void* keyLibraryFunction(void* library, const char* name);
void closeKeyLibrary(void* library);

}  // namespace orvessa
