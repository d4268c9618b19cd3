// The RSA public operation on octet strings with the least significant byte first, which is how the token
// sends and expects RSA values.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/vm_types.h"

namespace vemora {

enum : int {
  RSA_ERR_KEY_MISSING = 1028,      // modulus or exponent missing
  RSA_ERR_OPERATION = 1029,        // input not below the modulus
  RSA_ERR_LENGTH = 1030,           // input length is not the modulus length, or the output area is too short
  RSA_ERR_KEY_SIZE = 1031,         // key size outside 1 to 2048 bits
  RSA_ERR_NULL_ARGUMENT = 1038,
  RSA_ERR_NO_MEMORY = 1039,
};

struct RsaKeyBlock {
  u32 bits;           // 1 to 2048
  const u8 *modulus;  // bits/8 bytes, least significant byte first
  const u8 *exponent; // 4 bytes, least significant byte first
};

void reverseInPlace(u8 *bytes, u32 length);

// output = input^e mod n, all least significant byte first. A null output asks for the length.
int rsaPublicOperation(const RsaKeyBlock *key, const char *input, unsigned length, char *output,
                       unsigned *outputLength);

// Exponent 65537 with a 128- or 256-byte modulus; data exactly as long. 0, -1 for other sizes, or a code
// of rsaPublicOperation.
int rsaPublicEncrypt(const ByteString &modulus, const ByteString &data, ByteString &output);

}  // namespace vemora
