// Certificates made with OpenSSL for the tests and the demo: chosen key kind, name attributes with chosen
// string types (several attributes may share one RDN), serial bytes, validity times in either form, version
// and an optional extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talv::sim::vemora {

struct NameAttribute {
  std::string field;        // "CN", "O", "OU", "C", "serialNumber", ...
  std::string value;        // UTF-8; for a BMPString it is converted to UTF-16
  int stringType;           // V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, ...
  bool joinPrevious = false;  // in the same RDN as the attribute before it
};

struct CertificateSpec {
  enum class Key { Rsa, Sm2, EcP256 } key = Key::Rsa;
  std::vector<NameAttribute> subject;
  std::vector<NameAttribute> issuer;  // the subject when empty
  std::vector<uint8_t> serial = {0x01};  // magnitude, most significant first
  std::string notBefore = "20240101000000Z";  // 13 characters: UTCTime, 15: GeneralizedTime
  std::string notAfter = "20340101000000Z";
  long version = 2;  // 0: version 1 (no [0] field)
  bool extension = true;
};

// The DER certificate; throws std::runtime_error when OpenSSL refuses.
std::vector<uint8_t> makeCertificate(const CertificateSpec &spec);

}  // namespace talv::sim::vemora
