// The end of making a test certificate with OpenSSL: signed with SHA-256 by the given key, encoded in DER, and
// the certificate and the key freed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace talv::testing {

inline std::vector<uint8_t> SignedCertificateDer(X509 *certificate, EVP_PKEY *key) {
  X509_sign(certificate, key, EVP_sha256());
  std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(certificate, nullptr)));
  unsigned char *p = der.data();
  i2d_X509(certificate, &p);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return der;
}

}  // namespace talv::testing
