/*
 * Holds one OpenSSL RSA public key, built either from DER or from raw modulus and exponent bytes,
 * and runs the public-key operations on it. The constructors report failure only by leaving m_key
 * null, so each method that needs the key tests for that first: GetBytes throws, the operations
 * return false and Size gives 0. Every operation makes its own EVP_PKEY_CTX, so no padding choice
 * or other operation state carries over from one call to the next.
 */
#include "karnelo/Alg/AlgRSA.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "karnelo/Bin/KRNExcept.h"
#include "karnelo/Bin/krn_result.h"

namespace Tokra {

CAlgRSAPub::CAlgRSAPub(const std::vector<u8>& der) {
  // d2i_PublicKey moves the pointer it is given past the bytes it has read, hence the local copy.
  const unsigned char* p = der.data();
  m_key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

CAlgRSAPub::CAlgRSAPub(const std::vector<u8>& modulus, const std::vector<u8>& exponent) {
  if (modulus.empty() || exponent.empty()) return;
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The builder only refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must
  // outlive that call and are freed at the end.
  if (n && e && build && ctx && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &m_key, EVP_PKEY_PUBLIC_KEY, params) != 1) m_key = nullptr;
  }
  // Success and failure share this cleanup; each of these free functions accepts null.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
}

CAlgRSAPub::~CAlgRSAPub() { EVP_PKEY_free(m_key); }

std::vector<u8> CAlgRSAPub::GetBytes() const {
  if (m_key == nullptr) throw CKRNException(TOKRA_ERR_INVALID_RSA, "TOKRA_ERR_INVALID_RSA", "AlgRSA", "GetBytes", __LINE__);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PublicKey allocates the buffer itself, which is why it goes
  // back through OPENSSL_free.
  const int length = i2d_PublicKey(m_key, &der);
  if (length <= 0) throw CKRNException(TOKRA_ERR_INVALID_RSA, "TOKRA_ERR_INVALID_RSA", "AlgRSA", "GetBytes", __LINE__);
  std::vector<u8> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

std::vector<u8> CAlgRSAPub::GetBytes(const std::vector<u8>& modulus, const std::vector<u8>& exponent) {
  return CAlgRSAPub(modulus, exponent).GetBytes();
}

bool CAlgRSAPub::Encrypt(const u8* data, u32 length, std::vector<u8>& cipher) const {
  if (m_key == nullptr) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(m_key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t size = 0;
  // The call without an output buffer yields the largest possible size: 256 for a 2048-bit key,
  // whose input may be at most 245 bytes because the padding takes 11.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, data, length) != 1)
    return false;
  cipher.assign(size, 0);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &size, data, length) != 1) return false;
  cipher.resize(size);
  return true;
}

namespace {

// One public-key operation with the given padding: encrypt for none (the bare power), verify-recover for
// type 1.
bool PublicOperation(EVP_PKEY* key, int padding, const u8* in, u32 length, std::vector<u8>& out) {
  if (key == nullptr) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return false;
  const bool raw = padding == RSA_NO_PADDING;
  if ((raw ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_verify_recover_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
    return false;
  // The modulus length is the upper bound for both operations. Recovery strips the padding, so a
  // 256-byte signature over a SHA-256 DigestInfo shrinks to 51 bytes in the resize below.
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  out.assign(size, 0);
  const int done = raw ? EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, length)
                       : EVP_PKEY_verify_recover(ctx.get(), out.data(), &size, in, length);
  if (done != 1) return false;
  out.resize(size);
  return true;
}

}  // namespace

bool CAlgRSAPub::PublicRaw(const u8* data, u32 length, std::vector<u8>& out) const {
  return PublicOperation(m_key, RSA_NO_PADDING, data, length, out);
}

bool CAlgRSAPub::Recover(const u8* signature, u32 length, std::vector<u8>& out) const {
  return PublicOperation(m_key, RSA_PKCS1_PADDING, signature, length, out);
}

u32 CAlgRSAPub::Size() const { return m_key == nullptr ? 0 : static_cast<u32>(EVP_PKEY_get_size(m_key)); }

}  // namespace Tokra
