/*
 * Bridges OpenSSL's RSA keys and plain attribute maps. GenerateRsa makes a key and writes its
 * numbers out as big-endian byte strings; RsaRun and RsaVerify go the other way, with KeyOf
 * rebuilding an EVP_PKEY from such a map on each call, so no key is cached here. Both directions
 * walk the same two tables, so an attribute missing from them is neither written nor read back.
 * The packaging functions at the end use no key. There is no shared state, and failures come back
 * as false or as empty bytes.
 */
#include "sim/karnelo/fake_p11_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

namespace talv::sim::p11 {

namespace {

// The attribute types as PKCS#11 numbers them, so a client finds the modulus under CKA_MODULUS and
// the id under CKA_ID.
constexpr unsigned long kModulus = 0x120, kPublicExponent = 0x122, kPrivateExponent = 0x123;
constexpr unsigned long kPrime1 = 0x124, kPrime2 = 0x125, kExponent1 = 0x126, kExponent2 = 0x127;
constexpr unsigned long kCoefficient = 0x128, kId = 0x102;

// Pairs an attribute type with the OpenSSL parameter that carries the same number.
struct Number {
  unsigned long attribute;
  const char* name;
};
constexpr Number kPublicNumbers[] = {{kModulus, OSSL_PKEY_PARAM_RSA_N}, {kPublicExponent, OSSL_PKEY_PARAM_RSA_E}};
// KeyOf asks for all six of these for a private key, so a map with only the modulus and the
// exponents cannot decrypt or sign.
constexpr Number kPrivateNumbers[] = {
    {kPrivateExponent, OSSL_PKEY_PARAM_RSA_D},   {kPrime1, OSSL_PKEY_PARAM_RSA_FACTOR1},
    {kPrime2, OSSL_PKEY_PARAM_RSA_FACTOR2},      {kExponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
    {kExponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2}, {kCoefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The bytes are big-endian without leading zeros: the exponent 65537 becomes 01 00 01. A parameter
// the key lacks gives empty bytes, which GenerateRsa treats as failure.
Bytes NumberOf(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return {};
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  BN_clear_free(n);
  return out;
}

// The key the attributes hold: the private key when they carry its numbers, else the public key.
Pkey KeyOf(const Attributes& key, bool needPrivate) {
  Pkey none(nullptr, EVP_PKEY_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the pushed numbers and reads them only in
  // OSSL_PARAM_BLD_to_param, so they must live until then.
  std::vector<std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>> numbers;
  auto push = [&](const Number& n) {
    auto found = key.find(n.attribute);
    if (found == key.end()) return false;
    numbers.emplace_back(BN_bin2bn(found->second.data(), static_cast<int>(found->second.size()), nullptr),
                         BN_clear_free);
    return numbers.back() && OSSL_PARAM_BLD_push_BN(build.get(), n.name, numbers.back().get()) == 1;
  };
  if (!build) return none;
  for (const Number& n : kPublicNumbers)
    if (!push(n)) return none;
  if (needPrivate)
    for (const Number& n : kPrivateNumbers)
      if (!push(n)) return none;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, needPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return none;
  return Pkey(made, EVP_PKEY_free);
}

}  // namespace

bool GenerateRsa(unsigned bits, Attributes& publicKey, Attributes& privateKey) {
  // The cast matters: the argument is variadic, and OpenSSL reads a size_t for "RSA".
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
  if (!key) return false;
  for (const Number& n : kPublicNumbers) {
    // Replaces whatever the caller's map held under these types. On a later failure the maps stay
    // partly filled.
    publicKey[n.attribute] = privateKey[n.attribute] = NumberOf(key.get(), n.name);
    if (publicKey[n.attribute].empty()) return false;
  }
  for (const Number& n : kPrivateNumbers) {
    privateKey[n.attribute] = NumberOf(key.get(), n.name);
    if (privateKey[n.attribute].empty()) return false;
  }
  Bytes id(SHA_DIGEST_LENGTH);
  SHA1(publicKey[kModulus].data(), publicKey[kModulus].size(), id.data());
  publicKey[kId] = privateKey[kId] = id;
  return true;
}

bool RsaRun(RsaUse use, const Attributes& key, const unsigned char* in, size_t inLength, unsigned char* out,
            size_t* outLength) {
  // Only encryption works from the public numbers; decrypting and signing need the private ones.
  Pkey pkey = KeyOf(key, use != RsaUse::kEncrypt);
  if (!pkey) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return false;
  const int started = use == RsaUse::kEncrypt   ? EVP_PKEY_encrypt_init(ctx.get())
                      : use == RsaUse::kDecrypt ? EVP_PKEY_decrypt_init(ctx.get())
                                                : EVP_PKEY_sign_init(ctx.get());
  // No digest is set, so signing pads the input as it stands and adds no DigestInfo; the caller
  // supplies one if it wants it. Padding takes at least 11 bytes, so a 2048-bit key accepts up to
  // 245.
  if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  // The size is that of the modulus for all three uses, 256 bytes for 2048 bits, even where
  // decryption will yield less.
  if (out == nullptr) {
    *outLength = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
    return true;
  }
  switch (use) {
    case RsaUse::kEncrypt:
      return EVP_PKEY_encrypt(ctx.get(), out, outLength, in, inLength) == 1;
    case RsaUse::kDecrypt:
      return EVP_PKEY_decrypt(ctx.get(), out, outLength, in, inLength) == 1;
    case RsaUse::kSign:
      return EVP_PKEY_sign(ctx.get(), out, outLength, in, inLength) == 1;
  }
  return false;
}

bool RsaVerify(const Attributes& key, const unsigned char* in, size_t inLength, const unsigned char* signature,
               size_t signatureLength) {
  Pkey pkey = KeyOf(key, false);
  if (!pkey) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
  // With no digest set, the data recovered from the signature is compared with the input itself,
  // matching how RsaRun signs.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature, signatureLength, in, inLength) == 1;
}

Bytes PackageData(const unsigned char* data, size_t length) {
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_data) != 1 ||
      ASN1_OCTET_STRING_set(p7->d.data, data, static_cast<int>(length)) != 1)
    return {};
  // Starting from null makes i2d_PKCS7 allocate the buffer, which is then ours to free with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes ToBase64(const unsigned char* data, size_t length) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize drops. Four
  // bytes of input reserve 4 * 2 + 1 = 9 and return 8.
  Bytes out(4 * ((length + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), data, static_cast<int>(length));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace talv::sim::p11
