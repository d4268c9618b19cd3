// PKCS #7 messages and key envelopes from files and peers: every decoder over the same bytes, with every
// output asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/asn1/qe_kspa.h"
#include "common/asn1/qe_p7.h"
#include "common/crypto/qe_pbkdf.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

// Feeds one input to each PKCS #7 and key-envelope decoder in turn, with nothing but scratch
// variables passed between them. Setup caps the KDF iterations at 64 before library init, and a
// failed init is reported as 1. Buffers that a decoder allocates are released here after QE_OK
// only.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qecrypto::SetKdfIterationsMaxForTesting(64);
  return QeCommonLibInit() == QE_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Skipping inputs above 64 KiB also keeps the narrowing to u32 lossless.
  if (size > 0x10000) return 0;
  const u32 len = u32(size);
  u32 type = 0;
  QeP7GetDataType(data, len, &type);
  u32 contentLen = 0, sigLen = 0, count = 0, algClass = 0, hash = 0;
  // The first pass has null buffers and only collects lengths; the second runs with content and
  // signature buffers of exactly those sizes.
  if (QeP7DecodeSignedData(data, len, nullptr, &contentLen, nullptr, &count, nullptr, nullptr, nullptr, &sigLen) ==
      QE_OK) {
    std::vector<u8> content(contentLen), certs(kP7CertAreaSize), sig(sigLen);
    QeP7DecodeSignedData(data, len, content.data(), &contentLen, certs.data(), &count, &algClass, &hash, sig.data(),
                         &sigLen);
  }
  u8 *out = nullptr;
  u32 outLen = 0;
  if (QeP7DecodeData(data, len, &out, &outLen) == QE_OK) std::free(out);
  out = nullptr;
  if (QeP7DecodeEncryptedData(data, len, "password", &out, &outLen) == QE_OK) std::free(out);
  u32 asym = 0, symm = 0, keyLen = 0, dataLen = 0;
  u8 *key = nullptr, *enc = nullptr;
  // Key and encrypted data come back as two separate heap blocks, so each needs its own free.
  if (QeKspaEnvelopDataDecode(data, len, &asym, &symm, &key, &keyLen, &enc, &dataLen) == QE_OK) {
    std::free(key);
    std::free(enc);
  }
  u8 *cipher = nullptr, *pub = nullptr, *priv = nullptr;
  u32 cipherLen = 0, pubLen = 0, privLen = 0;
  if (QeKspaSm2EnvelopDataDecode(data, len, &asym, &cipher, &cipherLen, &pub, &pubLen, &priv, &privLen) == QE_OK) {
    std::free(cipher);
    std::free(pub);
    std::free(priv);
  }
  return 0;
}
