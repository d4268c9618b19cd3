// Certificate bags, DigestInfo, RSA public keys and Base64 text from outside, through the RezaZad parsers.
#include <cstddef>
#include <cstdint>

#include "karnelo/OsslDigest.h"
#include "karnelo/OsslEncode.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/Bin/PKCS7_sign.h"

// Feeds the same bytes to four parsers in turn and drops their results; inputs above 0xFFFF bytes
// are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const auto length = static_cast<Tokra::u32>(size);
  static const Tokra::u8 key[128] = {0xC5};
  Tokra::u8 out[4096];
  Tokra::u32 outLength = sizeof out;
  Ossl_GetCertFromP7(data, length, key, sizeof key, out, &outLength);
  // The call before may have overwritten outLength, so it goes back to the full 4096 before each
  // reuse of out; a leftover count would misstate the room.
  outLength = sizeof out;
  Ossl_DigestDecode(0, out, &outLength, data, length);
  Tokra::u8 exponent[16];
  Tokra::u32 modulusLength = sizeof out, exponentLength = sizeof exponent;
  Ossl_RsaPublic_d2i(data, length, out, &modulusLength, exponent, &exponentLength);
  outLength = sizeof out;
  Ossl_Base64Decode(reinterpret_cast<const char*>(data), length, out, &outLength);
  return 0;
}
