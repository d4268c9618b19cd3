// Byte masking of PIN bytes during token initialisation: one byte becomes four through the AES MixColumns
// transformation of one column, keyed by the 8-byte matrix key of the initialisation record.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

class CMatrixCrypt {
 public:
  static void EncryptByte(u8 value, const u8* key8, u8* out4);
  static u8 DecryptByte(const u8* in4, const u8* key8);
  static void GMix_Column(u8* column4);
  static void Inv_Mix_Column(u8* column4);
};

}  // namespace Tokra
