// Key encodings from tokens and callers: public keys by guess and by each type, private keys; every key
// that decodes is encoded again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/asn1/qe_der_key.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

namespace {

void EncodeBoth(const BlkAsymKeyTag *key) {
  u32 len = 0;
  QeDerEncodePubKey(key, nullptr, &len);
  std::vector<u8> out(len);
  QeDerEncodePubKey(key, out.data(), &len);
  len = 0;
  QeDerEncodePriKey(key, nullptr, &len);
  out.resize(len);
  QeDerEncodePriKey(key, out.data(), &len);
}

}  // namespace

// Curve tables come with the runtime start.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return QeCommonLibInit() == QE_OK ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  auto key = std::make_unique<BlkAsymKeyTag>();
  u32 len = static_cast<u32>(size);
  if (QeDerDecodePubKey(data, len, key.get()) == QE_OK) EncodeBoth(key.get());
  for (u32 type : {1u, 2u, 257u, 258u, 259u, 260u, 261u, 273u, 274u, 275u}) {
    if (QeDerDecodePubKeyEx(data, len, type, key.get()) == QE_OK) EncodeBoth(key.get());
  }
  if (QeDerDecodePriKey(data, len, key.get()) == QE_OK) EncodeBoth(key.get());
  return 0;
}
