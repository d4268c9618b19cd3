// PKCS #12 files: the reader with a fixed password and with an empty one (which tries both empty forms).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/asn1/qe_pfx.h"
#include "common/crypto/qe_pbkdf.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qecrypto::SetKdfIterationsMaxForTesting(64);
  return QeCommonLibInit() == QE_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x10000) return 0;
  for (const char *password : {"pw", ""}) {
    BlkAsymKeyTag key{};
    u32 certLen = 0;
    if (QePfxParse2(data, u32(size), password, &key, nullptr, &certLen) == QE_OK) {
      std::vector<u8> cert(certLen);
      QePfxParse2(data, u32(size), password, &key, cert.data(), &certLen);
    }
  }
  return 0;
}
