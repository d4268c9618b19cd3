/*
 * Encrypts one modulus-sized block, raw or padded, with the public key. Output room is settled
 * before the input is examined, so a size query needs no valid input.
 */
#include "token/common/host_rsa_encrypt.h"

#include <cstring>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"

namespace qe::cos {

u32 HostRsaEncrypt(const BlkAsymKeyTag &key, u32 raw, const u8 *in, u32 inLen, u8 *out, u32 *outLen,
                   u32 shortBuffer, u32 badRawLength) {
  const u32 m = key.length;
  // The upper bound is the size of the local block and also keeps the u16 cast of m lossless.
  if (m == 0 || m > 512) return QE_ERR_INVALID_PARAM;
  if (out == nullptr) return *outLen = m, 0u;
  if (*outLen < m) return *outLen = m, shortBuffer;
  if (in == nullptr && inLen != 0) return QE_ERR_INVALID_PARAM;
  u8 block[512];
  if (raw) {
    if (inLen != m) return badRawLength;
    std::memcpy(block, in, m);
  } else {
    u32 blockLen = sizeof block;
    if (u32 rc = QePadding(in, inLen, PADDING_PKCS1_TYPE2, m, block, &blockLen); rc != 0) return rc;
  }
  const u32 rc = QeRsaEnc(static_cast<u16>(m), key.body.rsa.n, key.body.rsa.e, key.body.rsa.eLen, block, out);
  // Wiped before rc is examined, because the block holds the plaintext even when encryption
  // failed.
  QeMemSafeClear(block, sizeof block);
  if (rc != 0) return rc;
  *outLen = m;
  return 0;
}

}  // namespace qe::cos
