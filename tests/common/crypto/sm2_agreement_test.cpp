#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/ec_test_util.h"

using namespace cryptotest;

namespace {

class Sm2Agreement : public CurveSuite {
 protected:
  BlkAsymKeyTag keyA{}, keyB{};
  void SetUp() override {
    for (BlkAsymKeyTag *k : {&keyA, &keyB}) {
      k->type = ASYM_ALG_SM2;
      ASSERT_EQ(QE_OK, QeAsymGenKeyPair(k));
    }
  }
  // Runs both sides and returns the two keys.
  u32 Agree(const char *idA, const char *idB, const char *idASeenByB, u32 keyLen, Bytes &ka, Bytes &kb) {
    BlkAsymKeyTag tempA{}, tempB{};
    BlkSm2AgtStateTag *state = nullptr;
    u32 rc = QeSm2AgtSponsorInit(idA, &keyA, &tempA, &state);
    if (rc != QE_OK) return rc;
    ka.assign(keyLen, 0);
    kb.assign(keyLen, 0);
    rc = QeSm2AgtResponderGenSKey(idASeenByB, &keyA, &tempA, idB, &keyB, keyLen, &tempB, kb.data());
    if (rc == QE_OK) rc = QeSm2AgtSponsorGenSKey(state, idB, &keyB, &tempB, keyLen, ka.data());
    QeSm2AgtSponsorFinal(&state);
    return rc;
  }
};

}  // namespace

TEST_F(Sm2Agreement, BothSidesDeriveTheSameKey) {
  for (u32 len : {1u, 16u, 32u, 33u, 128u}) {
    Bytes ka, kb;
    ASSERT_EQ(QE_OK, Agree("alice", "bob", "alice", len, ka, kb));
    EXPECT_EQ(ToHex(ka), ToHex(kb)) << len;
  }
  Bytes ka, kb;
  ASSERT_EQ(QE_OK, Agree(nullptr, nullptr, "", 16, ka, kb));
  EXPECT_EQ(ToHex(ka), ToHex(kb)) << "NULL and empty both select the default identity";
  ASSERT_EQ(QE_OK, Agree("alice", "bob", "mallory", 16, ka, kb));
  EXPECT_NE(ToHex(ka), ToHex(kb));
}

TEST_F(Sm2Agreement, TemporaryPrivateKeysAreCleared) {
  BlkAsymKeyTag tempA{}, tempB{};
  BlkSm2AgtStateTag *state = nullptr;
  ASSERT_EQ(QE_OK, QeSm2AgtSponsorInit("a", &keyA, &tempA, &state));
  EXPECT_EQ(Bytes(32, 0), Bytes(tempA.body.sm2.d, tempA.body.sm2.d + 32));
  EXPECT_NE(Bytes(32, 0), Bytes(tempA.body.sm2.x, tempA.body.sm2.x + 32));
  u8 key[16];
  ASSERT_EQ(QE_OK, QeSm2AgtResponderGenSKey("a", &keyA, &tempA, "b", &keyB, 16, &tempB, key));
  EXPECT_EQ(Bytes(32, 0), Bytes(tempB.body.sm2.d, tempB.body.sm2.d + 32));
  EXPECT_EQ(QE_OK, QeSm2AgtSponsorFinal(&state));
  EXPECT_EQ(nullptr, state);
  EXPECT_EQ(QE_OK, QeSm2AgtSponsorFinal(&state));
}

TEST_F(Sm2Agreement, BrokenStateAndBadPointsAreRefused) {
  BlkAsymKeyTag tempA{}, tempB{};
  BlkSm2AgtStateTag *state = nullptr;
  ASSERT_EQ(QE_OK, QeSm2AgtSponsorInit("a", &keyA, &tempA, &state));
  u8 key[16];
  ASSERT_EQ(QE_OK, QeSm2AgtResponderGenSKey("a", &keyA, &tempA, "b", &keyB, 16, &tempB, key));
  BlkAsymKeyTag offCurve = tempB;
  offCurve.body.sm2.y[31] ^= 1;
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeSm2AgtSponsorGenSKey(state, "b", &keyB, &offCurve, 16, key));
  // The tail mark is the last four bytes of the 72-byte state.
  reinterpret_cast<u8 *>(state)[71] ^= 0xFF;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSm2AgtSponsorGenSKey(state, "b", &keyB, &tempB, 16, key));
  reinterpret_cast<u8 *>(state)[71] ^= 0xFF;
  EXPECT_EQ(QE_OK, QeSm2AgtSponsorGenSKey(state, "b", &keyB, &tempB, 16, key));
  QeSm2AgtSponsorFinal(&state);
  BlkAsymKeyTag rsa{};
  rsa.type = ASYM_ALG_RSA;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSm2AgtSponsorInit("a", &rsa, &tempA, &state));
}
