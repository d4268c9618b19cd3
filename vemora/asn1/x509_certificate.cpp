/*
 * Reads a certificate by peeling nested DER elements. Both parse overloads and loadFromFile fill
 * der_ and end in X509Certificate::decode, which splits the outer element into three parts and
 * hands the first to X509TbsCertificate::decode, whose items go to the field decoders by position.
 * Each step answers 1 or 0, and the reason for a failure travels upwards in an ErrorInfo. The
 * signature value is only stored here, not checked against the key.
 */
#include "vemora/asn1/x509_certificate.h"

#include <cstdio>
#include <memory>

namespace vemora {

int SubjectPublicKeyInfo::decode(const Asn1Object &element) {
  if (element.getTag() != 16) return 0;
  Asn1ItemList items;
  if (!items.decode(element) || items.count() != 2) return 0;
  return algorithm_.decode(items[0]) && subjectPublicKey_.decode(items[1]) ? 1 : 0;
}

ByteString SubjectPublicKeyInfo::make() {
  ByteString algorithm = algorithm_.make();
  ByteString key = subjectPublicKey_.make();
  if (algorithm.isEmpty() || key.isEmpty()) return ByteString();
  Asn1Object sequence(16);
  sequence.setValue(algorithm + key);
  return sequence.getEncoding();
}

void SubjectPublicKeyInfo::setRsaPublicKey(const ByteString &modulus) {
  ByteString value = modulus;
  // A DER INTEGER is signed, so a modulus starting with C5 would read as negative without a 00 in
  // front. An empty modulus becomes the single byte 00.
  if (value.isEmpty() || value.data()[0] != 0) value.insert(0, static_cast<u8>(0));
  Asn1Integer n, e;
  n.setValue(value);
  const u8 exponent[] = {0x01, 0x00, 0x01};
  e.setValue(ByteString(exponent, sizeof exponent));
  Asn1Object sequence(16);
  sequence.setValue(n.getEncoding() + e.getEncoding());
  // Only the key is written; algorithm_ keeps what setAlgorithm or decode gave it.
  subjectPublicKey_.setValue(sequence.getEncoding());
}

int X509TbsCertificate::decodeVersion(const Asn1Object &element) {
  // The length test comes first because three content bytes are read below: tag 02, length 01 and
  // the value. A stored 2 gives version 3.
  if (element.getTag() != 0 || element.getLength() != 3) return 0;
  const u8 *content = element.contentData();
  if (content[0] != 0x02 || content[1] != 0x01) return 0;
  version = content[2] + 1u;
  return 1;
}

int X509TbsCertificate::decode(const Asn1Object &element) {
  error.setError(X509_ERR_NONE);
  auto fail = [this](long code) {
    error.setError(code);
    return 0;
  };
  Asn1ItemList items;
  // Seven is a minimum, since optional items may follow the public key.
  if (element.getLength() == 0 || !items.decode(element) || items.count() < 7) return fail(X509_ERR_TBS_ELEMENTS);
  // A certificate without the version field (version 1) is refused, as the token's certificates all
  // carry it.
  if (!decodeVersion(items[0])) return fail(X509_ERR_TBS_VERSION);
  if (!serialNumber.decode(items[1])) return fail(X509_ERR_TBS_SERIAL);
  if (!signature.decode(items[2])) return fail(X509_ERR_TBS_SIGNATURE);
  if (!issuer.decode(items[3])) return fail(X509_ERR_TBS_ISSUER);
  if (!validity.decode(items[4])) return fail(X509_ERR_TBS_VALIDITY);
  if (!subject.decode(items[5])) return fail(X509_ERR_TBS_SUBJECT);
  if (!subjectPublicKeyInfo.decode(items[6])) return fail(X509_ERR_TBS_PUBLIC_KEY);
  // Kept only once every field has decoded.
  raw = element;
  return 1;
}

int X509Certificate::parse(const ByteString &der) {
  der_ = der;
  return decode();
}

int X509Certificate::parse(const u8 *data, u32 len) {
  // Held bytes and an earlier decoded certificate stay as they were; only the error changes.
  if (!data || len == 0) {
    error_.setError(X509_ERR_NO_BYTES);
    return 0;
  }
  // After a complete certificate, new bytes are a new certificate rather than a tail the decoder would
  // ignore (which would answer the old certificate again).
  if (decoded_) der_.clear();
  der_.append(data, len);
  return decode();
}

int X509Certificate::loadFromFile(const char *path) {
  // Set in advance, so every early return below reports it.
  error_.setError(X509_ERR_NO_BYTES);
  if (!path) return 0;
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return 0;
  long size = std::ftell(file.get());
  // ftell answers -1 on failure, which the first test catches; the upper bound keeps the cast to
  // u32 exact.
  if (size <= 0 || size > 0x7FFFFFFF || std::fseek(file.get(), 0, SEEK_SET) != 0) return 0;
  ByteString bytes(static_cast<u8>(0), static_cast<u32>(size));
  if (std::fread(bytes.data(), 1, bytes.length(), file.get()) != bytes.length()) return 0;
  // The held certificate is replaced only after the whole file has been read.
  der_ = bytes;
  return decode();
}

int X509Certificate::decode() {
  // Cleared first, so that a failure at any later step leaves getSerialNumberBytes answering null.
  decoded_ = false;
  encodedLength_ = 0;
  tbs_ = X509TbsCertificate();
  signatureAlgorithm_ = AlgorithmIdentifier();
  signatureValue_ = Asn1BitString();
  error_.setError(X509_ERR_NONE);
  auto fail = [this](long code) {
    error_.setError(code);
    return 0;
  };
  Asn1Object outer;
  if (!Asn1Object::dump(der_, outer)) return fail(der_.isEmpty() ? X509_ERR_NO_BYTES : X509_ERR_NOT_DER);
  Asn1ItemList parts;
  if (!parts.decode(outer) || parts.count() != 3) return fail(X509_ERR_PARTS);
  if (!tbs_.decode(parts[0])) {
    error_ = tbs_.error;
    return 0;
  }
  if (!signatureAlgorithm_.decode(parts[1])) return fail(X509_ERR_SIGNATURE_ALGORITHM);
  if (!signatureValue_.decode(parts[2])) return fail(X509_ERR_SIGNATURE_VALUE);
  encodedLength_ = outer.getEncodedLength();
  decoded_ = true;
  return 1;
}

}  // namespace vemora
