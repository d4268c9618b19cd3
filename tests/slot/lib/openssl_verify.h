// Signatures made by the token, checked with OpenSSL on the host: SM2 over the message itself (SM3 with Za of
// the default identity) and RSA PKCS#1 v1.5 over DigestInfo(digest of the message).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "common/crypto/qe_asym_key.h"
#include "sim/fatcard/crypto.h"
#include "tests/common/crypto/rsa_pkcs1.h"

namespace talv::slot_testing {

namespace fc = sim::fatcard;

// OpenSSL's SM2 verification of the message itself: SM3 over Za of the identity and the message.
inline bool Sm2VerifiesWithId(const fc::Bytes &x, const fc::Bytes &y, const std::string &id,
                              const fc::Bytes &message, const fc::Bytes &rs) {
  if (rs.size() != 64) return false;
  fc::crypto::Pkey pkey = fc::crypto::sm2Key(x, y, nullptr);
  ECDSA_SIG *sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  bool ok = EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0;
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey.get()) == 1 &&
       EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return ok;
}

// The same with the default identity, for a key record of the slot layer.
inline bool Sm2MessageVerifies(const BlkAsymKeyTag &key, const fc::Bytes &message, const fc::Bytes &rs) {
  return Sm2VerifiesWithId(fc::Bytes(key.body.sm2.x, key.body.sm2.x + 32),
                           fc::Bytes(key.body.sm2.y, key.body.sm2.y + 32), "1234567812345678", message, rs);
}

// An RSA PKCS#1 v1.5 signature over DigestInfo(name, digest of the message), opened with OpenSSL.
inline bool RsaMessageVerifies(const BlkAsymKeyTag &key, const char *name, const fc::Bytes &message,
                               const fc::Bytes &sig) {
  return talv::testing::RsaPkcs1Holds(key, talv::testing::Pkcs1DigestInfo(name, fc::crypto::digest(name, message)), sig);
}

}  // namespace talv::slot_testing
