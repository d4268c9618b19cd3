// OAEP decoding of a deciphered RSA block, by OpenSSL's own constant-time check. OpenSSL 3 offers it only
// among its older RSA calls, so this unit alone asks for them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rsa.h>

#include "karnelo/OsslRsa.h"

namespace Tokra {

int X_RsaOaepDecode(const u8* block, u32 size, u8* out, u32 room) {
  if (block == nullptr || out == nullptr || size == 0 || size > 0x7FFFFFFF || room > 0x7FFFFFFF) return -1;
  // SHA-1 for the label hash and the mask, and an empty label: OpenSSL's own OAEP padding.
  return RSA_padding_check_PKCS1_OAEP_mgf1(out, static_cast<int>(room), block, static_cast<int>(size),
                                           static_cast<int>(size), nullptr, 0, nullptr, nullptr);
}

}  // namespace Tokra
