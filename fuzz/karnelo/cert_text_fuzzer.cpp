// Certificate texts from arbitrary DER (a certificate as the outside PKCS#11 module hands it over).
#include <cstddef>
#include <cstdint>

#include "karnelo/Alg/AlgCert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  char texts[5][256];
  Ossl_ParseCertInfo(data, static_cast<Tokra::u32>(size), texts[0], texts[1], texts[2], texts[3], texts[4]);
  char name[256];
  Tokra::u32 length = sizeof name;
  Ossl_ParseCertDN(data, static_cast<Tokra::u32>(size), name, &length);
  return 0;
}
