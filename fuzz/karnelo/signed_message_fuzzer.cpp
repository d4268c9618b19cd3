// Signed messages from outside (a Base64 or DER SignedData handed in by a caller): the content layouts, and
// the verification with the certificate check off so the signature paths are reached.
#include <openssl/pkcs7.h>

#include <cstddef>
#include <cstdint>

#include "karnelo/Bin/PKCS7_verify.h"
#include "karnelo/Bin/SignedContentLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  Tokra::ParseSignedContent({data, size});
  const unsigned char* p = data;
  PKCS7* message = d2i_PKCS7(nullptr, &p, static_cast<long>(size));
  if (message != nullptr) {
    Tokra::u8 content[64], second[64];
    Tokra::u32 contentLength = sizeof content, secondLength = sizeof second;
    PKCS7_verify_nmbq(message, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY, content, &contentLength, second,
                      &secondLength);
    PKCS7_free(message);
  }
  return 0;
}
