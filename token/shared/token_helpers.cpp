// Conversions between key records and the public-key records the card families exchange with the slot layer.
// (The shared-block helpers the families call back into live with the families, in token/common.)
#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_result.h"
#include "token/shared/token_helpers.h"

namespace {

// The public fields of a key record: algorithm and length, then RSA's exponent length, exponent and modulus,
// or the curve point.
void CopyPublicFields(const BlkAsymKeyTag &from, BlkAsymKeyTag &to) {
  to.type = from.type;
  to.length = from.length;
  if (from.type == ASYM_ALG_RSA) {
    to.body.rsa.eLen = from.body.rsa.eLen;
    std::memcpy(to.body.rsa.e, from.body.rsa.e, sizeof to.body.rsa.e);
    std::memcpy(to.body.rsa.n, from.body.rsa.n, sizeof to.body.rsa.n);
  } else if (from.type == ASYM_ALG_SM2) {
    std::memcpy(to.body.sm2.x, from.body.sm2.x, sizeof to.body.sm2.x);
    std::memcpy(to.body.sm2.y, from.body.sm2.y, sizeof to.body.sm2.y);
  } else {
    std::memcpy(to.body.ecc.x, from.body.ecc.x, sizeof to.body.ecc.x);
    std::memcpy(to.body.ecc.y, from.body.ecc.y, sizeof to.body.ecc.y);
  }
}

}  // namespace

QE_API u32 tokenAsymKey2PubKey(const BlkAsymKeyTag *key, u8 *pub) {
  if (key == nullptr || pub == nullptr) return QE_ERR_INVALID_PARAM;
  BlkAsymKeyTag record{};
  CopyPublicFields(*key, record);
  std::memcpy(pub, &record, kAsymKeyPublicPrefix);
  return 0;
}

QE_API u32 tokenPubKey2AsymPubKey(const u8 *pub, BlkAsymKeyTag *key) {
  if (key == nullptr || pub == nullptr) return QE_ERR_INVALID_PARAM;
  BlkAsymKeyTag record{};
  std::memcpy(&record, pub, kAsymKeyPublicPrefix);
  std::memset(key, 0, sizeof *key);
  CopyPublicFields(record, *key);
  return 0;
}
