/*
 * Wraps an existing signature into a PKCS#7 SignedData message and finds a certificate by its
 * public key. The setters each store one finished DER piece in the object and GetBytes nests them,
 * so the digest algorithm must be set before the signer info, as MakeSignedData does. The exported
 * functions at the end put a C interface over this, answering 1 for success and 0 for failure,
 * whereas ParseP7B_Openssl answers 0 for success.
 */
#include "karnelo/Bin/PKCS7_sign.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "karnelo/Bin/EcdsaSigSimple.h"
#include "karnelo/Bin/OutputBuffer.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/sm/ossl_ptr.h"

namespace RezaZad {

using Tokra::DerWrap;
using Tokra::u8;

namespace {

constexpr size_t kIssuerLimit = 2048;
constexpr size_t kSm2SignatureSize = 64;
// A complete DER INTEGER of value 1, used for both the message and the signer info.
constexpr u8 kVersionOne[] = {0x02, 0x01, 0x01};

Tokra::X509Owner ParseCertificate(ByteView der) {
  if (der.empty() || der.size() > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = der.data();
  Tokra::X509Owner cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate are not part of it.
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

template <class T, int (*Encode)(const T*, unsigned char**)>
ByteVector Encoded(const T* value) {
  // The first call just measures. The second advances the pointer it is given, so it gets a copy
  // of the vector's start.
  const int length = Encode(value, nullptr);
  if (length <= 0) return {};
  ByteVector der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  Encode(value, &p);
  return der;
}

// The key bytes of a certificate: the 128- or 256-byte RSA modulus, or the 64 bytes x, y of an EC point.
ByteView CertificateKey(const X509* cert) {
  // DER start of an RSA public key up to the modulus, including the zero byte that keeps it
  // positive. The outer length also fixes the exponent's size: 0x89 = 137 is 3 + 129 for the
  // modulus and 5 for a three-byte exponent such as 65537. Keys of another shape do not match.
  static constexpr u8 kRsa1024[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
  static constexpr u8 kRsa2048[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits == nullptr) return {};
  const ByteView key(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)));
  auto after = [&](ByteView prefix, size_t size) -> ByteView {
    if (key.size() < prefix.size() + size || std::memcmp(key.data(), prefix.data(), prefix.size()) != 0) return {};
    return key.subspan(prefix.size(), size);
  };
  if (ByteView v = after(kRsa1024, 128); !v.empty()) return v;
  if (ByteView v = after(kRsa2048, 256); !v.empty()) return v;
  // 0x04 marks an uncompressed point, and the coordinates follow it.
  if (!key.empty() && key[0] == 0x04 && key.size() >= 65) return key.subspan(1, 64);
  return {};
}

bool Matches(const X509* cert, ByteView key) {
  const ByteView own = CertificateKey(cert);
  // An unrecognised key comes back empty and must not match, not even an empty search key.
  return !own.empty() && own.size() == key.size() && std::memcmp(own.data(), key.data(), key.size()) == 0;
}

bool SelfIssued(X509* cert) {
  return Encoded<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert)) ==
         Encoded<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert));
}

}  // namespace

bool CPkcs7::MakeSignedData(int hashType, ByteView content, ByteView certificate, ByteView signature) {
  if (!SetSignMdAlg(hashType)) return false;
  SetSignContent(content);
  SetSignCert(certificate);
  return SetSignerInfo(certificate, signature);
}

// An unknown hash type leaves the object unchanged.
bool CPkcs7::SetSignMdAlg(int hashType) {
  const std::optional<ByteVector> id = Tokra::DigestAlgorithmId(hashType);
  if (!id) return false;
  m_hashType = hashType;
  m_digestAlgorithm = *id;
  return true;
}

void CPkcs7::SetSignContent(ByteView content) {
  // Without content the content info carries just the data type.
  if (content.empty()) {
    m_contentInfo = DerWrap(0x30, {Tokra::AlgId::kDataType});  // detached signature
    return;
  }
  const ByteVector octets = DerWrap(0x04, {content});
  const ByteVector explicitContent = DerWrap(0xA0, {octets});
  m_contentInfo = DerWrap(0x30, {Tokra::AlgId::kDataType, explicitContent});
}

void CPkcs7::SetSignCert(ByteView certificate) { m_certificates = DerWrap(0xA0, {certificate}); }

// Identifies the signer by issuer and serial number from the certificate, then stores the
// signature as an octet string. The signature is made by the caller beforehand; nothing is signed
// here.
bool CPkcs7::SetSignerInfo(ByteView certificate, ByteView signature) {
  Tokra::X509Owner cert = ParseCertificate(certificate);
  if (!cert || signature.empty()) return false;
  const ByteVector issuer = Encoded<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert.get()));
  const ByteVector serial = Encoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert.get()));
  if (issuer.empty() || issuer.size() > kIssuerLimit || serial.empty()) return false;
  const ByteVector issuerAndSerial = DerWrap(0x30, {issuer, serial});

  ByteView signatureAlgorithm = Tokra::AlgId::kRsaEncryption;
  ByteVector encryptedDigest;
  // A raw SM2 signature is two 32-byte halves and has to be re-encoded as DER. Other signatures,
  // including an SM3 one of a different length, go in unchanged under the RSA identifier.
  if (m_hashType == Tokra::HASHTYPE_SM3 && signature.size() == kSm2SignatureSize) {
    signatureAlgorithm = Tokra::AlgId::kSm2Algorithm;
    const ByteVector der = Tokra::EncodeSm2Signature(signature.subspan(0, 32), signature.subspan(32, 32));
    if (der.empty()) return false;
    encryptedDigest = DerWrap(0x04, {der});
  } else {
    encryptedDigest = DerWrap(0x04, {signature});
  }
  const ByteVector signerInfo =
      DerWrap(0x30, {kVersionOne, issuerAndSerial, m_digestAlgorithm, signatureAlgorithm, encryptedDigest});
  m_signerInfos = DerWrap(0x31, {signerInfo});
  return true;
}

ByteVector CPkcs7::GetBytes() const {
  const ByteVector digestAlgorithms = DerWrap(0x31, {m_digestAlgorithm});
  const ByteVector signedData =
      DerWrap(0x30, {kVersionOne, digestAlgorithms, m_contentInfo, m_certificates, m_signerInfos});
  const ByteVector explicitSignedData = DerWrap(0xA0, {signedData});
  return DerWrap(0x30, {Tokra::AlgId::kSignedDataType, explicitSignedData});
}

// Tries the data as PKCS#7 first and as a single certificate if that does not parse. Within a
// message, self-issued certificates are passed over and the first other one with the wanted key is
// taken; a single certificate is accepted even when self-issued.
u32 CPkcs7::ParseP7B_Openssl(ByteView data, ByteView key, ByteVector& found) {
  if (data.empty() || data.size() > 0x7FFFFFFF) return Tokra::TOKRA_ERR_INVALID_PARAM;
  const unsigned char* p = data.data();
  Tokra::Pkcs7Ptr message(d2i_PKCS7(nullptr, &p, static_cast<long>(data.size())));
  if (message) {
    STACK_OF(X509)* certs = nullptr;
    if (PKCS7_type_is_signed(message.get()) && message->d.sign != nullptr)
      certs = message->d.sign->cert;
    else if (PKCS7_type_is_signedAndEnveloped(message.get()) && message->d.signed_and_enveloped != nullptr)
      certs = message->d.signed_and_enveloped->cert;
    else
      return Tokra::TOKRA_ERR_INVALID_PARAM;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      X509* cert = sk_X509_value(certs, i);
      if (SelfIssued(cert) || !Matches(cert, key)) continue;
      found = Encoded<X509, i2d_X509>(cert);
      return found.empty() ? Tokra::TOKRA_ERR_NO_ROOM : 0;
    }
    // Also reached when the message carries no certificates, as sk_X509_num answers -1 for a null
    // stack.
    return Tokra::TOKRA_ERR_INVALID_PARAM;
  }
  Tokra::X509Owner single = ParseCertificate(data);
  if (!single || !Matches(single.get(), key)) return Tokra::TOKRA_ERR_INVALID_PARAM;
  found.assign(data.begin(), data.end());
  return 0;
}

int X_HashType(Tokra::u32 hashId) {
  switch (hashId) {
    case 2: return Tokra::HASHTYPE_MD5;
    case 4: return Tokra::HASHTYPE_SHA256;
    case 5: return Tokra::HASHTYPE_SHA384;
    case 6: return Tokra::HASHTYPE_SHA512;
    case 8: return Tokra::HASHTYPE_SM3;
    default: return Tokra::HASHTYPE_SHA1;  // 3, 7 and every value outside 2 to 8
  }
}

}  // namespace RezaZad

// Empty content makes a detached signature. On success the caller owns *result and releases it
// with Ossl_PKCS7_free. *resultLength is written on success alone.
KRN_API int Ossl_PKCS7_Sign(Tokra::u32 hashId, const Tokra::u8* content, Tokra::u32 contentLength,
                            const Tokra::u8* signature, Tokra::u32 signatureLength, const Tokra::u8* certificate,
                            Tokra::u32 certificateLength, Tokra::u8** result, Tokra::u32* resultLength) {
  if (result == nullptr || resultLength == nullptr || signature == nullptr || certificate == nullptr ||
      (content == nullptr && contentLength > 0))
    return 0;
  RezaZad::CPkcs7 message;
  if (!message.MakeSignedData(RezaZad::X_HashType(hashId), {content, content == nullptr ? 0 : contentLength},
                              {certificate, certificateLength}, {signature, signatureLength}))
    return 0;
  const RezaZad::ByteVector der = message.GetBytes();
  *result = static_cast<Tokra::u8*>(std::malloc(der.size()));
  if (*result == nullptr) return 0;
  std::memcpy(*result, der.data(), der.size());
  *resultLength = static_cast<Tokra::u32>(der.size());
  return 1;
}

KRN_API void Ossl_PKCS7_free(Tokra::u8* result) { std::free(result); }

// On entry *certificateLength holds the capacity of the output buffer. A null certificate asks for
// the length; a buffer that is too small gives 0, but the needed length is still stored.
KRN_API int Ossl_GetCertFromP7(const Tokra::u8* data, Tokra::u32 length, const Tokra::u8* key, Tokra::u32 keyLength,
                               Tokra::u8* certificate, Tokra::u32* certificateLength) {
  if (data == nullptr || key == nullptr || keyLength == 0) return 0;
  RezaZad::ByteVector found;
  if (RezaZad::CPkcs7::ParseP7B_Openssl({data, length}, {key, keyLength}, found) != 0) return 0;
  return Tokra::CopyToCaller(found, certificate, certificateLength);
}
