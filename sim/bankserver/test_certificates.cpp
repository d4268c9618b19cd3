/*
 * Makes a CA and a server certificate in memory, with new keys on each call, and stores them as
 * PEM files. The CA comes first, because the server certificate takes its issuer name and
 * signature from it. Both pass through one builder, which adds the extensions and signs, and a
 * memory buffer then turns the results into text. A failed key or certificate yields empty texts,
 * which the caller has to check before writing them.
 */
#include "sim/bankserver/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace talv::sim {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The context gives OpenSSL the certificate at hand and its issuer. The value "hash" is worked out
// from the certificate's public key, so the key must be set before this is called.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// A null issuer makes a self-signed certificate, for which issuerKey must be the private half of
// key itself. The pointer comes back empty on failure.
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                            bool isCa) {
  Certificate certificate(X509_new(), X509_free);
  if (!certificate) return certificate;
  X509* c = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("TALV test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Copies the subject name when there is no issuer, so both name entries must be in place by now.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  // Clients match the host they dialled against the subject alternative names, so the server
  // certificate lists both localhost and 127.0.0.1.
  bool ok = isCa ? addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                       addExtension(c, signer, NID_subject_key_identifier, "hash")
                 : addExtension(c, signer, NID_basic_constraints, "CA:FALSE") &&
                       addExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
                       addExtension(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(c, issuerKey, EVP_sha256()) <= 0) certificate.reset();
  return certificate;
}

template <typename Write>
std::string toPem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !write(bio.get())) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

TestCertificates makeTestCertificates() {
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!caKey || !serverKey) return {};
  Certificate ca = makeCertificate(caKey.get(), "TALV test CA", 1, nullptr, caKey.get(), true);
  if (!ca) return {};
  Certificate server = makeCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
  if (!server) return {};
  TestCertificates out;
  out.caPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
  out.serverCertPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  out.serverKeyPem = toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return out;
}

bool writeTestCertificates(const TestCertificates& certificates, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &certificates.caPem}, {"server.pem", &certificates.serverCertPem},
      {"server-key.pem", &certificates.serverKeyPem}};
  // Stops at the first file that cannot be written; those before it stay in the folder.
  for (const auto& [name, text] : files) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out) return false;
    out.close();
    std::filesystem::permissions(folder / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 error);
  }
  return true;
}

}  // namespace talv::sim
