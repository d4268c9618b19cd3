// PKCS #7 SignedData built by hand around a signature the token made (no authenticated attributes: the
// signature covers the content's digest directly), and the search for the certificate of a public key in a
// certificate bag or a single certificate.
#pragma once

#include <optional>

#include "karnelo/Bin/AlgIdentifiers.h"

namespace RezaZad {

// The internal hash enumeration of a RezaZad hash id: 2 MD5 .. 6 SHA-512, 7 SHA-1, 8 SM3; others SHA-1.
int X_HashType(Tokra::u32 hashId);

using Tokra::ByteVector;
using Tokra::ByteView;
using Tokra::u32;

class CPkcs7 {
 public:
  virtual ~CPkcs7() = default;
  // SetSignMdAlg, SetSignContent, SetSignCert and SetSignerInfo in this order; false at the first failure.
  bool MakeSignedData(int hashType, ByteView content, ByteView certificate, ByteView signature);
  bool SetSignMdAlg(int hashType);
  void SetSignContent(ByteView content);
  void SetSignCert(ByteView certificate);
  // False when the certificate does not parse, its issuer name exceeds 2048 bytes or an SM2 signature does
  // not encode.
  bool SetSignerInfo(ByteView certificate, ByteView signature);
  ByteVector GetBytes() const;

  // The certificate whose public key is `key`: 0 with the DER in `found`; 0xE0110001 when none matches or
  // the data is a PKCS #7 that is not signed.
  static u32 ParseP7B_Openssl(ByteView data, ByteView key, ByteVector& found);

 private:
  int m_hashType = Tokra::HASHTYPE_SHA1;
  ByteVector m_digestAlgorithm;
  ByteVector m_contentInfo;
  ByteVector m_certificates;
  ByteVector m_signerInfos;
};

}  // namespace RezaZad

// The DER SignedData in a buffer allocated here (released with Ossl_PKCS7_free); 1 or 0.
KRN_API int Ossl_PKCS7_Sign(Tokra::u32 hashId, const Tokra::u8* content, Tokra::u32 contentLength,
                            const Tokra::u8* signature, Tokra::u32 signatureLength, const Tokra::u8* certificate,
                            Tokra::u32 certificateLength, Tokra::u8** result, Tokra::u32* resultLength);
KRN_API void Ossl_PKCS7_free(Tokra::u8* result);
// The certificate for the key into certificate (capacity in *certificateLength, length out); 1 when found
// and copied, 0 otherwise (the needed length is stored when it was found but does not fit).
KRN_API int Ossl_GetCertFromP7(const Tokra::u8* data, Tokra::u32 length, const Tokra::u8* key, Tokra::u32 keyLength,
                               Tokra::u8* certificate, Tokra::u32* certificateLength);
