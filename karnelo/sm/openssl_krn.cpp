/*
 * Signs and verifies data with an EVP key, choosing the scheme from the key itself. A key on the
 * SM2 curve goes through SM2_do_sm3 with the default signer id, and the resulting digest is signed
 * or checked as SM2, so `md` is ignored on that path. Other keys use the one-shot EVP digest calls
 * with `md`.
 */
#include "karnelo/sm/openssl_krn.h"

#include "karnelo/sm/sm2_alg.h"
#include "karnelo/sm/sm3.h"

namespace Tokra {

EvpPkeyPtr X509_get_pubkey_krn(X509* cert) {
  if (cert == nullptr) return nullptr;
  // The crypto library decides the key type by the curve of the key, so a P-256 key stays ECDSA.
  return EvpPkeyPtr(X509_get_pubkey(cert));
}

int EVP_sign_krn(const EVP_MD* md, const u8* data, size_t length, std::vector<u8>& signature, EVP_PKEY* key) {
  if (key == nullptr || (data == nullptr && length > 0)) return 0;
  if (IsSm2Key(key)) {
    u8 e[SM3_DIGEST_LENGTH];
    // A DER signature here takes at most 72 bytes: 2 for the SEQUENCE header and 2 + 33 for each
    // of r and s.
    u8 der[80];
    size_t derLength = 0;
    if (SM2_do_sm3(SM2_DEFAULT_USER_ID, sizeof SM2_DEFAULT_USER_ID, data, length, e, key) == 0 ||
        SM2_sign(e, sizeof e, der, &derLength, key) != 1)
      return 0;
    signature.assign(der, der + derLength);
    return 1;
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t room = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &room, data, length) != 1)
    return 0;
  // The size query gives an upper limit and a DER ECDSA signature is often shorter, so the vector
  // is cut again to the length really written.
  signature.resize(room);
  if (EVP_DigestSign(ctx.get(), signature.data(), &room, data, length) != 1) return 0;
  signature.resize(room);
  return 1;
}

int EVP_verify_krn(const EVP_MD* md, const u8* data, size_t length, const u8* signature, size_t signatureLength,
                   EVP_PKEY* key) {
  if (key == nullptr || signature == nullptr || (data == nullptr && length > 0)) return 0;
  if (IsSm2Key(key)) {
    u8 e[SM3_DIGEST_LENGTH];
    if (SM2_do_sm3(SM2_DEFAULT_USER_ID, sizeof SM2_DEFAULT_USER_ID, data, length, e, key) == 0) return 0;
    // SM2_verify can answer -1, which a caller testing for non-zero would take as valid, so
    // anything but 1 becomes 0.
    return SM2_verify(e, sizeof e, signature, signatureLength, key) == 1 ? 1 : 0;
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return 0;
  return EVP_DigestVerify(ctx.get(), signature, signatureLength, data, length) == 1 ? 1 : 0;
}

}  // namespace Tokra
