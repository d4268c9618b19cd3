/*
 * Passes container enumeration and container state queries to the PKCS#11 client, with a fixed
 * table that turns failed enumeration results into the library's own codes. Lengths go in as
 * buffer room and come back as the client reports them.
 */
#include "karnelo/TokraP11.h"

#include <cstring>
#include <string>

#include "karnelo/Bin/krn_result.h"

namespace Tokra {

u32 CTokraP11::X_ErrorConvert(u32 moduleResult) {
  switch (moduleResult) {
    case 0x20: return 18;
    case 0x30: return 16;
    case 0x32: return 15;
    case 0x50: return 9;
    case 0xA0: return 7;
    case 0xA4: return 8;
    case 0xC0: return 17;
    case 0xE2: return TOKRA_ERR_WRITE_PROTECTED;
    // A result outside the table, 0 included, becomes 1, so success must be tested before
    // converting.
    default: return 1;
  }
}

u32 CTokraP11::EnumConFromToken(u8* buffer, u32 size, u32* length) {
  u32 used = size;
  u32 rv = m_client.EnumNames(buffer, &used);
  if (rv != 0) return X_ErrorConvert(rv);
  // Reached only on success, so a failed call leaves *length untouched.
  if (length != nullptr) *length = used;
  return 0;
}

u32 CTokraP11::GetContainerState(const char* name, u8 keySpec, u32* flag, u32* algorithm, u32* number, u8* key,
                                 u32* keyLength, u8* cert, u32* certLength) {
  if (name == nullptr) return TOKRA_ERR_INVALID_PARAM;
  // Reads at most 400 bytes, so a name without a NUL among them is cut there.
  const std::string copy(name, strnlen(name, 400));
  u32 keyRoom = keyLength != nullptr ? *keyLength : 0;
  u32 certRoom = certLength != nullptr ? *certLength : 0;
  u32 rv = m_client.GetContainerState(reinterpret_cast<const u8*>(copy.data()), static_cast<u32>(copy.size()),
                                      keySpec, flag, algorithm, number, key, &keyRoom, cert, &certRoom);
  if (keyLength != nullptr) *keyLength = keyRoom;
  if (certLength != nullptr) *certLength = certRoom;
  return rv;
}

}  // namespace Tokra
