// Fixture files of the ASN.1 tests (made by data/make-fixtures.sh) and OpenSSL views of them, the reference
// the tests compare with.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/asn1/hex.h"

namespace asn1_test {

inline Bytes Fixture(const std::string &name) {
  std::ifstream in(std::string(TALV_SOURCE_DIR) + "/tests/common/asn1/data/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline EVP_PKEY *OpenSslPublicKey(const Bytes &spki) {
  const unsigned char *p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

// A big-number parameter of a key as unsigned big-endian bytes, optionally left-padded to width.
inline Bytes KeyParam(const EVP_PKEY *key, const char *name, size_t width = 0) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(width != 0 ? width : static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

inline Bytes EncodedPoint(const EVP_PKEY *key) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &len);
  Bytes out(len);
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.data(), out.size(), &len);
  return out;
}

}  // namespace asn1_test
