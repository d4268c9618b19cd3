// The proof of a fingerprint verification's PIN token: the card recomputes it with the token it handed
// out over its last challenge, so the token itself never travels again.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_hmac.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/gm/gm_fp.h"

namespace qe::gm {

u32 PinTokenProof(const u8 token[24], const u8 challenge[16], u8 proof[24]) {
  u8 mac[64];
  u32 macLen = sizeof mac;
  if (u32 rc = QeHmac(HASH_ALG_SHA256, token, 24, challenge, 16, mac, &macLen); rc != 0) return rc;
  if (macLen < 16) return QE_ERR_INVALID_DATA;
  std::memcpy(proof, token, 8);
  std::memcpy(proof + 8, mac, 16);
  QeMemSafeClear(mac, sizeof mac);
  return 0;
}

}  // namespace qe::gm
