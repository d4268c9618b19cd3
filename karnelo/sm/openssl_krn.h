// Keys of certificates and signatures with them, where an EC key on the SM2 curve signs and verifies with
// SM2 over SM3 and the signer's Z value, and every other key as the crypto library does.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

// The certificate's public key; an EC key on the SM2 curve comes back as an SM2 key. Null when it does not
// decode.
EvpPkeyPtr X509_get_pubkey_krn(X509* cert);

// SM2 key: e = SM3(Z || data) with the default signer id, then SM2; other keys: digest-and-sign with `md`.
// 1 with the signature, 0 on failure.
int EVP_sign_krn(const EVP_MD* md, const u8* data, size_t length, std::vector<u8>& signature, EVP_PKEY* key);
// 1 valid, 0 invalid or error.
int EVP_verify_krn(const EVP_MD* md, const u8* data, size_t length, const u8* signature, size_t signatureLength,
                   EVP_PKEY* key);

}  // namespace Tokra
