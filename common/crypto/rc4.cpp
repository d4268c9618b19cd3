// RC4 keystream. Kept for the peers that still use it; a key must never encrypt two messages.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

QE_API u32 QeRc4EncDec(const u8 *key, u32 keyLen, const u8 *in, u32 inLen, u8 *out) {
  if (key == nullptr || in == nullptr || out == nullptr || inLen == 0 || keyLen < 1 || keyLen > 256)
    return QE_ERR_INVALID_PARAM;
  if (out != in) std::memmove(out, in, inLen);
  u8 s[256];
  for (int i = 0; i < 256; ++i) s[i] = u8(i);
  u8 j = 0;
  for (int i = 0; i < 256; ++i) {
    j = u8(j + s[i] + key[i % keyLen]);
    u8 t = s[i]; s[i] = s[j]; s[j] = t;
  }
  u8 a = 0, b = 0;
  for (u32 n = 0; n < inLen; ++n) {
    a = u8(a + 1);
    b = u8(b + s[a]);
    u8 t = s[a]; s[a] = s[b]; s[b] = t;
    out[n] ^= s[u8(s[a] + s[b])];
  }
  qecrypto::Wipe(s, sizeof(s));
  return QE_OK;
}
