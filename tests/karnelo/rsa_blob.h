// RSA keys of OpenSSL as the key library's "ME 9" import blobs.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>

#include "sim/karnelo/fake_tokra_daemon.h"

namespace karnelo_test {

inline talv::sim::Bytes Component(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  talv::sim::Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, bytes.data());
  BN_clear_free(value);
  return bytes;
}

// Nine areas of the modulus size: the magic and the component lengths, then n, e, d, p, q, dP, dQ, qInv.
inline talv::sim::Bytes PrivateBlob(const EVP_PKEY* key) {
  const char* names[] = {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                         "rsa-coefficient1"};
  const size_t area = static_cast<size_t>(EVP_PKEY_get_size(key));
  talv::sim::Bytes blob(9 * area, 0);
  std::memcpy(blob.data(), "ME 9", 4);
  for (size_t i = 0; i < 8; ++i) {
    const talv::sim::Bytes value = Component(key, names[i]);
    const uint32_t length = static_cast<uint32_t>(value.size());
    std::memcpy(blob.data() + 4 + 4 * i, &length, 4);
    std::memcpy(blob.data() + area * (i + 1), value.data(), value.size());
  }
  return blob;
}

}  // namespace karnelo_test
