// An RSA key of OpenSSL as the library's key record (public part): modulus and a 4-byte exponent.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "common/crypto/qe_asym_key.h"

namespace talv::fat_testing {

inline BlkAsymKeyTag RsaPublicKey(EVP_PKEY *pkey, u32 bytes) {
  BlkAsymKeyTag key{};
  key.type = ASYM_ALG_RSA;
  key.length = bytes;
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  BN_bn2binpad(n, key.body.rsa.n, static_cast<int>(bytes));
  key.body.rsa.eLen = 4;
  BN_bn2binpad(e, key.body.rsa.e, 4);
  BN_free(n);
  BN_free(e);
  return key;
}

}  // namespace talv::fat_testing
