/*
 * Bridges the library's raw formats, fixed-width scalars and x || y or r || s halves, to OpenSSL
 * keys and DER signatures, and feeds chosen nonces to the signer. A test fills gNonces, calls
 * UseQueuedNonces, signs, and must end with RestoreNonceSource, because the queue and the
 * installed source are process-wide. Init and Done bracket each EVP signing or verifying
 * operation; keys from EvpEcKey belong to the caller.
 */
#include "tests/common/crypto/ec_test_util.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include "common/crypto/qe_ecc.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

namespace cryptotest {

std::deque<Bytes> gNonces;

bool QueuedNonce(const BIGNUM *, BIGNUM *k) {
  // An empty queue reports failure instead of inventing a nonce; values are not range-checked, so
  // a test can hand out zero.
  if (gNonces.empty()) return false;
  BN_bin2bn(gNonces.front().data(), int(gNonces.front().size()), k);
  gNonces.pop_front();
  return true;
}

void UseQueuedNonces() { qecrypto::SetScalarSourceForTesting(QueuedNonce); }

void RestoreNonceSource() {
  qecrypto::SetScalarSourceForTesting(nullptr);
  gNonces.clear();
}

void CurveSuite::SetUpTestSuite() { ASSERT_EQ(QE_OK, QeCommonLibInit()); }
void CurveSuite::TearDownTestSuite() { QeCommonLibRelease(); }

EVP_PKEY *EvpEcKey(const char *group, const Bytes &d, const Bytes &x, const Bytes &y, size_t fieldBytes) {
  Bytes pub{0x04};
  // Only the last fieldBytes of each coordinate are taken: on secp224k1 a coordinate is 29 bytes
  // with a leading zero, but the encoded point needs 28.
  pub.insert(pub.end(), x.end() - long(fieldBytes), x.end());
  pub.insert(pub.end(), y.end() - long(fieldBytes), y.end());
  BIGNUM *priv = d.empty() ? nullptr : BN_bin2bn(d.data(), int(d.size()), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  // The builder keeps only pointers until this call, so pub and priv must live up to here.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, std::string(group) == "SM2" ? "SM2" : "EC", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return key;
}

Bytes RawToDer(const Bytes &raw) {
  size_t half = raw.size() / 2;
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, whose release frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), int(half), nullptr), BN_bin2bn(raw.data() + half, int(half), nullptr));
  unsigned char *der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

Bytes DerToRaw(const Bytes &der, size_t half) {
  const unsigned char *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  Bytes out(2 * half);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), int(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, int(half));
  ECDSA_SIG_free(sig);
  return out;
}

namespace {
EVP_MD_CTX *Init(EVP_PKEY *key, const char *md, bool sm2, bool sign) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The identity goes in before the init call, since SM2 hashes it ahead of the message.
  if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
  EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  if (sign) EVP_DigestSignInit(ctx, nullptr, EVP_get_digestbyname(md), nullptr, key);
  else EVP_DigestVerifyInit(ctx, nullptr, EVP_get_digestbyname(md), nullptr, key);
  return ctx;
}
void Done(EVP_MD_CTX *ctx) {
  // A context set through EVP_MD_CTX_set_pkey_ctx is not freed with the digest context, so it is
  // fetched before that goes.
  EVP_PKEY_CTX *pctx = EVP_MD_CTX_get_pkey_ctx(ctx);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
}
}  // namespace

Bytes EvpSignMsg(EVP_PKEY *key, const char *md, const Bytes &msg, bool sm2) {
  EVP_MD_CTX *ctx = Init(key, md, sm2, true);
  size_t n = 0;
  EVP_DigestSign(ctx, nullptr, &n, msg.data(), msg.size());
  Bytes sig(n);
  EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
  // The first call gives an upper bound; a DER signature can be shorter, as its integers drop
  // leading zeros.
  sig.resize(n);
  Done(ctx);
  return sig;
}

bool EvpVerifyMsg(EVP_PKEY *key, const char *md, const Bytes &msg, const Bytes &der, bool sm2) {
  EVP_MD_CTX *ctx = Init(key, md, sm2, false);
  bool ok = EVP_DigestVerify(ctx, der.data(), der.size(), msg.data(), msg.size()) == 1;
  Done(ctx);
  return ok;
}

}  // namespace cryptotest
