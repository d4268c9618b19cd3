// Shared pieces of the curve tests: runtime start for the curve groups, OpenSSL keys and DER signatures.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>

#include "tests/common/crypto/crypto_test_util.h"

namespace cryptotest {

// Starts the runtime (which makes the curve groups) for the whole test suite.
class CurveSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
};

// Nonces handed out in order to the library (through its scalar-source seam) for known-answer signatures.
extern std::deque<Bytes> gNonces;
bool QueuedNonce(const BIGNUM *order, BIGNUM *k);
// Uses gNonces until the test ends.
void UseQueuedNonces();
void RestoreNonceSource();

// An OpenSSL key on a named curve ("prime256v1", "SM2" ...) from our private scalar and public point.
EVP_PKEY *EvpEcKey(const char *group, const Bytes &d, const Bytes &x, const Bytes &y, size_t fieldBytes);
// r || s (each half) <-> DER ECDSA-Sig-Value.
Bytes RawToDer(const Bytes &raw);
Bytes DerToRaw(const Bytes &der, size_t half);
// Sign and verify through EVP; for SM2 the default identity is set.
Bytes EvpSignMsg(EVP_PKEY *key, const char *md, const Bytes &msg, bool sm2);
bool EvpVerifyMsg(EVP_PKEY *key, const char *md, const Bytes &msg, const Bytes &der, bool sm2);

}  // namespace cryptotest
