// Triple-DES (over mbed TLS) and SM4 (the library's own) mode wrappers.
#pragma once

#include "vemora/foundation/byte_buffer.h"
#include "vemora/foundation/byte_string.h"

namespace vemora {

enum CipherMode : int {
  CIPHER_ECB_ENCRYPT = 1,
  CIPHER_ECB_DECRYPT = 2,
  CIPHER_CBC_ENCRYPT = 3,
  CIPHER_CBC_DECRYPT = 4,
};

// The first length bytes of in with a 16- or 24-byte key (8-byte iv for CBC) into out. 0, or -1 for a bad
// length, key, iv or mode.
int des3Cipher(ByteString &out, CipherMode mode, const ByteString &in, unsigned length, const ByteString &key,
               const ByteString &iv);
// All of in (a multiple of 16) with a 16-byte key (16-byte iv for CBC) into out. 0, or -1 for a bad
// length, key, iv or mode, or an out that cannot hold the result.
int sm4Cipher(ByteBuffer &out, CipherMode mode, const ByteString &in, const ByteString &key, const ByteString &iv);

}  // namespace vemora
