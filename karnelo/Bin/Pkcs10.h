// Certification requests (PKCS #10) built by hand around a public key and a signature the token made: RSA
// keys given as the modulus alone (1024 or 2048 bits, exponent 65537) and SM2 keys as the 64 bytes x, y.
#pragma once

#include <optional>
#include <string_view>

#include "karnelo/Bin/AlgIdentifiers.h"

namespace RezaZad {

using Tokra::ByteVector;
using Tokra::ByteView;
using Tokra::u32;

enum KeyType { KEY_RSA = 1, KEY_SM2 = 2 };

// CertificationRequestInfo: version, subject, SubjectPublicKeyInfo, an empty attribute set.
class CPkcs10_CertRequstInfo {
 public:
  virtual ~CPkcs10_CertRequstInfo() = default;
  // False when the key is refused (RSA: a modulus of other than 128 or 256 bytes; SM2: other than 64 bytes).
  bool Init(KeyType type, std::string_view commonName, std::string_view unit, std::string_view organisation,
            ByteView publicKey);
  ByteVector GetBytes() const;

 private:
  ByteVector m_subject;
  ByteVector m_publicKey;
};

class CPkcs10 {
 public:
  virtual ~CPkcs10() = default;
  bool Init(KeyType type, std::string_view commonName, ByteView publicKey);
  // False for a hash flag without a signature algorithm.
  bool SetSignAlg(u32 hashFlag);
  // False for a signature that does not fit the key (RSA: the modulus size; SM2: 64 bytes or more, even).
  bool SetSignData(ByteView signature);
  // The request, or the bare CertificationRequestInfo when no signature was set.
  ByteVector GetBytes() const;

 private:
  KeyType m_type = KEY_RSA;
  size_t m_keySize = 0;
  CPkcs10_CertRequstInfo m_info;
  std::optional<ByteVector> m_signAlg;
  std::optional<ByteVector> m_signature;
};

// The whole request for the exported builders: the CertificationRequestInfo alone without a signature or
// without a signature algorithm; nothing when the key or the signature is refused.
std::optional<ByteVector> BuildRequest(KeyType type, std::string_view commonName, ByteView publicKey,
                                       ByteView signature, bool withSignature, u32 hashFlag);

}  // namespace RezaZad

// Both write the request into der (capacity in *derLength, the request's length out). With a null der only
// the length is stored. Results: 1; 0 for refused input or too little room (the needed length is stored).
KRN_API int Ossl_PackageP10(const char* commonName, Tokra::u32 nameLength, const Tokra::u8* publicKey,
                            Tokra::u32 keyLength, const Tokra::u8* signature, Tokra::u32 signatureLength,
                            Tokra::u32 hashFlag, Tokra::u8* der, Tokra::u32* derLength);
// The bank's variant: the algorithm by OpenSSL signature NID, common names up to 55 bytes.
KRN_API int NMBQ_PackageP10(const char* commonName, Tokra::u32 nameLength, const Tokra::u8* publicKey,
                            Tokra::u32 keyLength, const Tokra::u8* signature, Tokra::u32 signatureLength,
                            int signatureNid, Tokra::u8* der, Tokra::u32* derLength);
