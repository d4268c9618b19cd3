// PKCS#1 v1.5 blocks as the token exchanges them: built most significant byte first and then reversed as a
// whole, so that they travel least significant byte first like every RSA value of the library.
#pragma once

#include "vemora/vm_types.h"

namespace vemora {

enum : int {
  PKCS1_SIGN_SHA1 = 0x1101,
  PKCS1_SIGN_MD5 = 0x1102,
  PKCS1_SIGN_MD2 = 0x1103,
  PKCS1_SIGN_RAW = 0x1104,   // the data as given, no DigestInfo
  PKCS1_SIGN_SHA256 = 0x1105,
  PKCS1_SIGN_SHA384 = 0x1106,
  PKCS1_SIGN_SHA512 = 0x1107,
  PKCS1_ENCRYPT = 0x2105,    // block type 2 with 0x80 padding octets
  PKCS1_PAD8 = 0x2107,       // PKCS#5 padding to a multiple of 8, no block
  PKCS1_PAD16 = 0x2108,      // the same to a multiple of 16
};

// The data stands at the start of buffer (blockSize bytes of room). Builds the block of the type in place.
// 0 on success (any other type leaves the buffer unchanged); -1 when the data does not leave room for the
// block's fixed parts and at least 8 padding octets, or when a digest type gets data of another length.
int pkcs1Pad(u8 *buffer, u32 dataLength, u32 blockSize, int type);

// Parses a block made by pkcs1Pad: the data (or the digest alone) is copied to the start of buffer and its
// length written. 0 or -1 for any mismatch.
int pkcs1Unpad(u8 *buffer, u32 blockLength, short *dataLength, int type);

}  // namespace vemora
