// SM2 key agreement of modes 4 and 6: the host's ephemeral SM2 key, the token's key certified by the factory
// key, an SM4 session. Both signatures are over plain SM3 digests, without a Z value.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "token/driver/secure_messaging.h"

namespace qe::drv {

namespace {

// The host's ephemeral key pair, wiped when it goes.
struct HostSm2Key {
  u8 d[32], x[32], y[32];
  ~HostSm2Key() { QeMemSafeClear(this, sizeof *this); }
};

// QeHashData answers the digest's length, 0 on failure.
bool Sm3(const u8 *data, u32 len, u8 out[32]) { return QeHashData(HASH_ALG_SM3, data, len, out) == 32; }

}  // namespace

u32 SmPrepareSm2(u32 timeFlag, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm) {
  HostSm2Key host;
  if (QeSm2GenKey(host.d, host.x, host.y) != 0) return SM_ERR_AGREEMENT;
  u8 request[73] = {0x80, 0x33, 0x4B, 0x4E, 0x44, 0x02, static_cast<u8>(timeFlag ? 1 : 0), 0x00, 0x08};
  std::memcpy(request + 9, host.x, 32);
  std::memcpy(request + 41, host.y, 32);
  const u32 expected = timeFlag ? 316 : 312;
  u8 answer[330];
  u32 version = 0;
  u32 rc = SmAgreementExchange(send, ctx, request, sizeof request, timeFlag, expected, answer, sizeof answer, &version);
  if (rc != 0) return rc;
  const u32 answerLen = expected, prefix = timeFlag ? 4 : 0;
  const u8 *body = answer + prefix, *factorySig = body + 68, *cipher = body + 132, *tokenSig = body + 248;

  // Transcript: the request's data and the whole answer but the token's signature.
  u8 transcript[68 + 316 - 64];
  std::memcpy(transcript, request + 5, 68);
  std::memcpy(transcript + 68, answer, answerLen - 64);
  u8 transcriptHash[32], bodyHash[32], factory[64];
  u32 factoryLen = sizeof factory;
  if (!Sm3(transcript, 68 + answerLen - 64, transcriptHash) || !Sm3(body, 68, bodyHash) ||
      GetFactoryPubKeyV3(1, version, factory, &factoryLen) != 0)
    return SM_ERR_AGREEMENT;
  if (QeSm2Verify(factory, factory + 32, bodyHash, factorySig, factorySig + 32) != 0 ||
      QeSm2Verify(body + 4, body + 36, transcriptHash, tokenSig, tokenSig + 32) != 0)
    return SM_ERR_AGREEMENT;
  u8 plain[116];
  u32 plainLen = sizeof plain;
  rc = QeSm2Dec(host.d, cipher, 116, plain, &plainLen);
  rc = rc == 0 && plainLen == 20 ? SmStoreSession(sm, SYMM_ALG_SM4, plain, plain + 4) : SM_ERR_AGREEMENT;
  QeMemSafeClear(plain, sizeof plain);
  return rc;
}

}  // namespace qe::drv
