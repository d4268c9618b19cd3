// Keys, certificates and signatures for the RezaZad tests, made with the crypto library on the host (never
// with the code under test).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace karnelo_test {

using Bytes = std::vector<unsigned char>;

// Builds test inputs and reference results by calling OpenSSL directly, so that a test can set
// them against what the code under test returns. Keys and certificates are owned by smart pointers
// with the deleters below, and the helpers borrow them as raw pointers. Encoded data passes
// between helpers as byte vectors, so a signature or certificate outlives the OpenSSL objects it
// came from.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

inline Pkey RsaKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }
inline Pkey Sm2Key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// Left-pads with zeros to exactly size bytes, so 0x1234 with size 4 gives 00 00 12 34.
inline Bytes BnBytes(const BIGNUM* bn, int size) {
  Bytes out(static_cast<size_t>(size));
  BN_bn2binpad(bn, out.data(), size);
  return out;
}

inline Bytes RsaModulus(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the number, which is why it is freed here.
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes out = BnBytes(n, EVP_PKEY_get_size(key));
  BN_free(n);
  return out;
}

// x then y, 32 bytes each.
inline Bytes Sm2Point(EVP_PKEY* key) {
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // The fixed width keeps y at offset 32 even when x has leading zero bytes.
  Bytes out = BnBytes(x, 32);
  Bytes yBytes = BnBytes(y, 32);
  out.insert(out.end(), yBytes.begin(), yBytes.end());
  BN_free(x);
  BN_free(y);
  return out;
}

// Digest-and-sign: RSA PKCS#1 v1.5 with md; SM2 with SM3 and the default signer id.
inline Bytes Sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_PKEY_is_a(key, "SM2")) {
    pctx = EVP_PKEY_CTX_new(key, nullptr);
    // SM2 hashes the signer id ahead of the data, so the id must be in place before
    // EVP_DigestSignInit.
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  }
  size_t length = 0;
  // With a null output, EVP_DigestSign reports only the largest possible signature length. The
  // second call signs and sets the real length, which can be shorter for SM2's DER form.
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) != 1)
    throw std::runtime_error("sign");
  Bytes out(length);
  EVP_DigestSign(ctx, out.data(), &length, data.data(), data.size());
  out.resize(length);
  EVP_MD_CTX_free(ctx);
  // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's to free; for RSA this is
  // null, which is accepted.
  EVP_PKEY_CTX_free(pctx);
  return out;
}

// An SM2 DER signature as the 64 bytes r, s.
inline Bytes RawSm2Signature(const Bytes& der) {
  // d2i moves the pointer it is given, hence the copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Bytes out = BnBytes(ECDSA_SIG_get0_r(sig), 32);
  Bytes s = BnBytes(ECDSA_SIG_get0_s(sig), 32);
  out.insert(out.end(), s.begin(), s.end());
  ECDSA_SIG_free(sig);
  return out;
}

// A certificate for `key` with the common name, signed by the issuer (itself when null).
inline Cert MakeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer = nullptr,
                     EVP_PKEY* issuerKey = nullptr, long serial = 7) {
  Cert cert(X509_new());
  // The encoded version counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate copies its own subject here, so the subject must already be set.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  // The issuer's name and key are chosen separately: an issuer passed without issuerKey gives its
  // name, but the certificate's own key signs.
  EVP_PKEY* signer = issuerKey ? issuerKey : key;
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(cert.get(), signer, EVP_PKEY_is_a(signer, "SM2") ? EVP_sm3() : EVP_sha256()) == 0)
    throw std::runtime_error("X509_sign");
  return cert;
}

inline Bytes Der(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

inline Bytes HostDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// What the host's crypto library makes of the data with the cipher (no IV when iv is empty).
inline Bytes HostCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, bool encrypt, bool pad,
                        const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The spare 32 bytes leave room for a padding block: 16 bytes padded under a 16-byte block
  // cipher become 32.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  // Without padding, the input must be a whole number of blocks for the final step to succeed.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// An empty needle is found in a non-empty haystack, but not in an empty one.
inline bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace karnelo_test
