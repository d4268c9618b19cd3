// PKCS#11 attribute templates for the tests: a template that owns its values, and the template of an RSA
// private key of OpenSSL with every component.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <vector>

#include "tests/karnelo/rsa_blob.h"

namespace karnelo_test {

struct Template {
  Template() = default;
  Template(Template&&) = default;
  Template(const Template&) = delete;  // entries point into values
  std::vector<std::vector<unsigned char>> values;
  std::vector<CK_ATTRIBUTE> entries;
  Template& Add(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> value) {
    values.push_back(std::move(value));
    entries.push_back({type, nullptr, 0});
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {entries[i].type, values[i].data(), values[i].size()};
    return *this;
  }
  Template& Number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    std::vector<unsigned char> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return Add(type, bytes);
  }
};

// A private key that signs, kept on the token (onToken 1) or in the session, with all eight RSA components.
inline Template PrivateKeyTemplate(const EVP_PKEY* key, unsigned char onToken) {
  const char* names[] = {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                         "rsa-coefficient1"};
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  Template t;
  t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Add(CKA_TOKEN, {onToken}).Add(CKA_PRIVATE, {1}).Add(CKA_SIGN, {1});
  for (int i = 0; i < 8; ++i) t.Add(types[i], Component(key, names[i]));
  return t;
}

}  // namespace karnelo_test
