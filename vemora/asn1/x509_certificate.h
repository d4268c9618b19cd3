// A DER certificate read with the library's own classes: the TBS part (version, serial, signature
// algorithm, issuer, validity, subject, public key; unique identifiers and extensions are not read), the
// outer signature algorithm and the signature value. Only parsing is on the library's paths; the public
// key part can also be built.
#pragma once

#include "vemora/asn1/algorithm_identifier.h"
#include "vemora/asn1/asn1_primitives.h"
#include "vemora/asn1/error_info.h"
#include "vemora/asn1/x509_name.h"
#include "vemora/asn1/x509_validity.h"

namespace vemora {

class SubjectPublicKeyInfo {
 public:
  int decode(const Asn1Object &element);
  // Empty when either part's encoding is empty.
  ByteString make();
  void setAlgorithm(const AlgorithmIdentifier &algorithm) { algorithm_ = algorithm; }
  AlgorithmIdentifier getAlgorithm() const { return algorithm_; }
  void setPublicKey(const Asn1BitString &key) { subjectPublicKey_ = key; }
  Asn1BitString getPublicKey() const { return subjectPublicKey_; }
  // An RSA public key of this modulus (most significant byte first) and exponent 65537.
  void setRsaPublicKey(const ByteString &modulus);
  void print() const {}

 private:
  AlgorithmIdentifier algorithm_;
  Asn1BitString subjectPublicKey_;
};

class X509TbsCertificate {
 public:
  int decode(const Asn1Object &element);
  // The [0] version field: the stated version plus one.
  int decodeVersion(const Asn1Object &element);

  u32 version = 0;
  Asn1Integer serialNumber;
  AlgorithmIdentifier signature;
  X509Name issuer;
  X509Validity validity;
  X509Name subject;
  SubjectPublicKeyInfo subjectPublicKeyInfo;
  Asn1Object raw;
  // Why the last decode failed (code 0 after a successful one).
  ErrorInfo error;
};

class X509Certificate {
 public:
  // Replaces the held bytes with der and decodes them.
  int parse(const ByteString &der);
  // Bytes may come in pieces: they are appended to the held bytes until a decode succeeds; the first piece
  // after a successful decode starts a new certificate.
  int parse(const u8 *data, u32 len);
  // 0 for a file that cannot be opened or read whole, or that is empty.
  int loadFromFile(const char *path);
  // Decodes the held bytes into members emptied first.
  int decode();

  u32 length() const { return encodedLength_; }
  u32 getVersion() const { return tbs_.version; }
  // Content bytes of the serial INTEGER as encoded (a leading 00 sign byte stays).
  ByteString getSerialNumber() const { return tbs_.serialNumber.getValue(); }
  // The same bytes without a copy, valid while this certificate lives and is not decoded again; null unless
  // the last decode succeeded.
  const u8 *getSerialNumberBytes() const { return decoded_ ? tbs_.serialNumber.contentData() : nullptr; }
  Asn1Integer getSerialInteger() const { return tbs_.serialNumber; }
  X509Name getIssuer() const { return tbs_.issuer; }
  X509Name getSubject() const { return tbs_.subject; }
  X509Validity getValidity() const { return tbs_.validity; }
  SubjectPublicKeyInfo getPublicKeyInfo() const { return tbs_.subjectPublicKeyInfo; }
  ByteString getSignatureAlgorithm() const { return signatureAlgorithm_.getAlgorithmOID(); }
  ByteString getTbsSignatureAlgorithm() const { return tbs_.signature.getAlgorithmOID(); }
  // The signature BIT STRING's content, unused-bits byte first.
  ByteString getSignature() const { return signatureValue_.getValue(); }
  // Why the last parse, load or decode failed: its code (0 after a success), name and text; a failure in the
  // TBS part is that part's record.
  const ErrorInfo &getError() const { return error_; }
  const u8 *getErrorText() const { return error_.getErrorText(); }
  void print() const {}

 private:
  ByteString der_;
  bool decoded_ = false;
  u32 encodedLength_ = 0;
  X509TbsCertificate tbs_;
  AlgorithmIdentifier signatureAlgorithm_;
  Asn1BitString signatureValue_;
  ErrorInfo error_;
};

}  // namespace vemora
