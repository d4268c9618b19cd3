#include "sim/vemora/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace talv::sim::vemora {
namespace {

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;

void require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string utf16Be(const std::string &utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += extra + 1;
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    };
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

void fillName(X509_NAME *name, const std::vector<NameAttribute> &attributes) {
  for (const NameAttribute &a : attributes) {
    std::string bytes = a.stringType == V_ASN1_BMPSTRING ? utf16Be(a.value) : a.value;
    require(X509_NAME_add_entry_by_txt(name, a.field.c_str(), a.stringType,
                                       reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()), -1, a.joinPrevious ? -1 : 0) == 1,
            "name attribute");
  }
}

Time timeOf(const std::string &text) {
  // Set as given, so that tests choose the form and the limits of each.
  Time t(ASN1_STRING_type_new(text.size() == 13 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME));
  require(t && ASN1_STRING_set(t.get(), text.data(), static_cast<int>(text.size())) == 1, "time");
  return t;
}

Pkey keyOf(CertificateSpec::Key kind) {
  switch (kind) {
    case CertificateSpec::Key::Rsa: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case CertificateSpec::Key::Sm2: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    default: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }
}

}  // namespace

std::vector<uint8_t> makeCertificate(const CertificateSpec &spec) {
  Pkey key = keyOf(spec.key);
  require(key != nullptr, "key generation");
  Cert x(X509_new());
  require(x && X509_set_version(x.get(), spec.version) == 1, "version");
  BIGNUM *serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  bool serialSet = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(serial);
  require(serialSet, "serial");
  Time notBefore = timeOf(spec.notBefore), notAfter = timeOf(spec.notAfter);
  require(X509_set1_notBefore(x.get(), notBefore.get()) == 1 && X509_set1_notAfter(x.get(), notAfter.get()) == 1,
          "validity");
  fillName(X509_get_subject_name(x.get()), spec.subject);
  fillName(X509_get_issuer_name(x.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
  require(X509_set_pubkey(x.get(), key.get()) == 1, "public key");
  if (spec.extension) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    require(ext && X509_add_ext(x.get(), ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
  }
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  const char *digest = spec.key == CertificateSpec::Key::Sm2 ? "SM3" : "SHA256";
  bool signed_ = md && EVP_DigestSignInit_ex(md, nullptr, digest, nullptr, nullptr, key.get(), nullptr) == 1 &&
                 X509_sign_ctx(x.get(), md) > 0;
  EVP_MD_CTX_free(md);
  require(signed_, "signature");
  int n = i2d_X509(x.get(), nullptr);
  require(n > 0, "encoding");
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

}  // namespace talv::sim::vemora
