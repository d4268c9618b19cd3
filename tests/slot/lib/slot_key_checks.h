// What the slot key tests check with OpenSSL itself: SM2 signatures over the message with the default
// identity's Za (so a Za hashed twice or not at all cannot pass), RSA PKCS#1 v1.5 over the DigestInfo of the
// message, and SM4 session-key operations.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "common/crypto/qe_asym_key.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_key_records.h"
#include "sim/fatcard/crypto.h"

namespace talv::slot_testing {

namespace fc = sim::fatcard;

inline fc::Bytes X(const BlkAsymKeyTag &k) { return fc::Bytes(k.body.sm2.x, k.body.sm2.x + 32); }
inline fc::Bytes Y(const BlkAsymKeyTag &k) { return fc::Bytes(k.body.sm2.y, k.body.sm2.y + 32); }

// OpenSSL's SM2 verification of the message itself (SM3 with Za of the default identity).
inline bool Sm2MessageVerifies(const BlkAsymKeyTag &key, const fc::Bytes &message, const fc::Bytes &rs) {
  if (rs.size() != 64) return false;
  fc::crypto::Pkey pkey = fc::crypto::sm2Key(X(key), Y(key), nullptr);
  ECDSA_SIG *sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  static const char kId[] = "1234567812345678";
  bool ok = EVP_PKEY_CTX_set1_id(pctx, kId, 16) > 0;
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey.get()) == 1 &&
       EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return ok;
}

// An RSA PKCS#1 v1.5 signature over DigestInfo(name, digest of the message), opened with OpenSSL.
inline bool RsaMessageVerifies(const BlkAsymKeyTag &key, const char *name, const fc::Bytes &message,
                               const fc::Bytes &sig) {
  const fc::Bytes n(key.body.rsa.n, key.body.rsa.n + key.length), e(key.body.rsa.e, key.body.rsa.e + key.body.rsa.eLen);
  auto opened = fc::crypto::rsaPublicRaw(n, e, sig);
  if (!opened) return false;
  fc::Bytes tail = fc::crypto::digestInfoPrefix(name);
  const fc::Bytes digest = fc::crypto::digest(name, message);
  tail.insert(tail.end(), digest.begin(), digest.end());
  fc::Bytes expected{0x00, 0x01};
  expected.resize(key.length - tail.size() - 1, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), tail.begin(), tail.end());
  return *opened == expected;
}

// OpenSSL's SM4 in the mode of a session-key operation (0 ECB, 1 CBC, 4 MAC: the last CBC block).
inline fc::Bytes Sm4Expected(const fc::Bytes &key, const fc::Bytes &iv, u32 mode, u32 padding, fc::Bytes data) {
  if (padding == 1 && mode != 4) data.insert(data.end(), 16 - data.size() % 16, static_cast<u8>(16 - data.size() % 16));
  auto out = fc::crypto::encrypt(fc::crypto::Cipher::Sm4, mode != 0, key, iv, data);
  if (!out) return {};
  if (mode == 4) out->erase(out->begin(), out->end() - 16);
  return *out;
}

// Runs one cipher operation in two updates and the final part.
inline fc::Bytes RunCipher(u64 key, const BlkSKeyOpParamTag &param, const fc::Bytes &data) {
  EXPECT_EQ(SlotSKeyOperationInit(key, &param), 0u);
  fc::Bytes out;
  u8 buffer[128];
  for (auto [at, n] : {std::pair<size_t, size_t>{0, 16}, {16, data.size() - 16}}) {
    u32 len = sizeof buffer;
    EXPECT_EQ(SlotSKeyOperationUpdate(key, data.data() + at, static_cast<u32>(n), buffer, &len), 0u);
    out.insert(out.end(), buffer, buffer + len);
  }
  u32 len = 0;
  EXPECT_EQ(SlotSKeyOperationFinal(key, nullptr, &len), 0u);
  len = sizeof buffer;
  EXPECT_EQ(SlotSKeyOperationFinal(key, buffer, &len), 0u);
  out.insert(out.end(), buffer, buffer + len);
  return out;
}

}  // namespace talv::slot_testing
