// RSA public keys: the DER RSAPublicKey form, and PKCS#1 v1.5 (type 2) encryption under a key given by its
// modulus and exponent.
#pragma once

#include <openssl/evp.h>

#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

class CAlgRSAPub {
 public:
  CAlgRSAPub() = default;
  // From a DER RSAPublicKey; a decoding failure leaves the key empty.
  explicit CAlgRSAPub(const std::vector<u8>& der);
  // From big-endian unsigned modulus and exponent.
  CAlgRSAPub(const std::vector<u8>& modulus, const std::vector<u8>& exponent);
  virtual ~CAlgRSAPub();
  CAlgRSAPub(const CAlgRSAPub&) = delete;
  CAlgRSAPub& operator=(const CAlgRSAPub&) = delete;

  bool Empty() const { return m_key == nullptr; }
  // The DER RSAPublicKey; an empty key throws CKRNException TOKRA_ERR_INVALID_RSA.
  virtual std::vector<u8> GetBytes() const;
  static std::vector<u8> GetBytes(const std::vector<u8>& modulus, const std::vector<u8>& exponent);
  // PKCS#1 v1.5 type 2 encryption; false when the key is empty or the data too long for it.
  bool Encrypt(const u8* data, u32 length, std::vector<u8>& cipher) const;
  // The bare public operation (no padding) on exactly modulus-length input; false when it fails.
  bool PublicRaw(const u8* data, u32 length, std::vector<u8>& out) const;
  // Opens a PKCS#1 v1.5 type 1 block (a signature): the recovered bytes; false when the padding is wrong.
  bool Recover(const u8* signature, u32 length, std::vector<u8>& out) const;
  // Modulus length in bytes (0 for an empty key).
  u32 Size() const;

 private:
  EVP_PKEY* m_key = nullptr;
};

}  // namespace Tokra
