// The key library's use of the PKCS#11 client: container names and container state, with the module's
// results converted to the library's codes.
#pragma once

#include "karnelo/P11Inter.h"

namespace Tokra {

class CTokraP11 {
 public:
  CP11Inter& Client() { return m_client; }

  // Names records into the buffer of size bytes; *length gets the used length.
  u32 EnumConFromToken(u8* buffer, u32 size, u32* length);
  // The name is taken up to its first NUL.
  u32 GetContainerState(const char* name, u8 keySpec, u32* flag, u32* algorithm, u32* number, u8* key,
                        u32* keyLength, u8* cert, u32* certLength);
  static u32 X_ErrorConvert(u32 moduleResult);

 private:
  CP11Inter m_client;
};

}  // namespace Tokra
