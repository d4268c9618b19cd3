// Certificates for the tests, made with OpenSSL: a chosen subject (entries of any string type), serial and
// validity, self-signed with a fresh key.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <ctime>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace karnelo_test {

struct NameEntry {
  int nid;
  int type;           // V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING (bytes given as UTF-16BE) ...
  std::string value;  // the content bytes
};

struct CertSpec {
  std::vector<NameEntry> subject;
  std::vector<NameEntry> issuer;  // empty: the subject
  // Copied from an array: GCC 12 takes a vector member initialised from a brace list for one read before it is
  // set (-Wmaybe-uninitialized, a false positive).
  static constexpr unsigned char kDefaultSerial[] = {0x01, 0x02};
  std::vector<unsigned char> serial = std::vector<unsigned char>(std::begin(kDefaultSerial), std::end(kDefaultSerial));
  time_t notBefore = 1893553445;  // 2030-01-02 03:04:05 UTC
  time_t notAfter = 2524608000;   // 2050-01-01 00:00:00 UTC (GeneralizedTime)
};

inline void AddEntries(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const NameEntry& e : entries) {
    // A type without the multi-byte flag stores the bytes as they are, under that type.
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
        nullptr, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()), static_cast<int>(e.value.size()));
    X509_NAME_add_entry(name, entry, -1, 0);
    X509_NAME_ENTRY_free(entry);
  }
}

// A certificate of the given key, self-signed with it.
inline std::vector<unsigned char> MakeCertificateWithKey(const CertSpec& spec, EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  ASN1_TIME_set(X509_getm_notBefore(cert), spec.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert), spec.notAfter);
  AddEntries(X509_get_subject_name(cert), spec.subject);
  AddEntries(X509_get_issuer_name(cert), spec.issuer.empty() ? spec.subject : spec.issuer);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A PKCS#12 file (DER) holding the key and its certificate (DER) under the password; iterations of 0 take
// OpenSSL's defaults for the key derivation and the MAC.
inline std::vector<unsigned char> MakePkcs12(EVP_PKEY* key, const std::vector<unsigned char>& certDer,
                                             const char* password, int iterations = 0) {
  const unsigned char* at = certDer.data();
  X509* cert = d2i_X509(nullptr, &at, static_cast<long>(certDer.size()));
  PKCS12* p12 = PKCS12_create(password, "p12", key, cert, nullptr, 0, 0, iterations, iterations, 0);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  std::vector<unsigned char> out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  return out;
}

inline std::vector<unsigned char> MakeCertificate(const CertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  std::vector<unsigned char> out = MakeCertificateWithKey(spec, key);
  EVP_PKEY_free(key);
  return out;
}

inline std::string ToHex(const std::vector<unsigned char>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// UTF-16 big-endian bytes of a UTF-8 text of BMP characters.
inline std::string Utf16Be(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

}  // namespace karnelo_test
