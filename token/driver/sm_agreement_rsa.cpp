// RSA key agreement of modes 3 and 5: the host's RSA-1024 key, the token's key certified by the factory key,
// a two-key triple-DES session.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "token/driver/secure_messaging.h"

namespace qe::drv {

namespace {

constexpr u32 kMod = 128;
constexpr u8 kExponent[4] = {0x00, 0x01, 0x00, 0x01};
// DigestInfo of a SHA-1 value: the factory block names the hash of the token modulus it certifies.
constexpr u8 kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// The host's ephemeral key pair, wiped when it goes.
struct HostRsaKey {
  u8 n[kMod], e[4], d[kMod], p[kMod / 2], q[kMod / 2], dp[kMod / 2], dq[kMod / 2], qinv[kMod / 2];
  ~HostRsaKey() { QeMemSafeClear(this, sizeof *this); }
};

// QeHashData answers the digest's length, 0 on failure.
bool Sha1(const u8 *data, u32 len, u8 out[20]) { return QeHashData(HASH_ALG_SHA1, data, len, out) == 20; }

}  // namespace

u32 SmPrepareRsa(u32 timeFlag, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm) {
  HostRsaKey host;
  if (QeRsaGen(1024, host.n, host.e, host.d, host.p, host.q, host.dp, host.dq, host.qinv) != 0) return SM_ERR_AGREEMENT;
  u8 request[139] = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x00, 0x84, 0x02, static_cast<u8>(timeFlag ? 1 : 0), 0x00, 0x00};
  std::memcpy(request + 11, host.n, kMod);
  const u32 expected = timeFlag ? 388 : 384;
  u8 answer[400];
  u32 version = 0;
  u32 rc = SmAgreementExchange(send, ctx, request, sizeof request, timeFlag, expected, answer, sizeof answer, &version);
  if (rc != 0) return rc;
  const u32 answerLen = expected, prefix = timeFlag ? 4 : 0;
  const u8 *factoryBlock = answer + prefix, *hostBlock = factoryBlock + kMod, *tokenSig = hostBlock + kMod;

  // Transcript: the request's data and the whole answer but the token's signature.
  u8 transcript[132 + 388 - kMod];
  std::memcpy(transcript, request + 7, 132);
  std::memcpy(transcript + 132, answer, answerLen - kMod);
  u8 transcriptHash[20];
  if (!Sha1(transcript, 132 + answerLen - kMod, transcriptHash)) return SM_ERR_AGREEMENT;

  u8 factoryKey[kMod];
  u32 factoryLen = sizeof factoryKey;
  if (GetFactoryPubKeyV3(0, version, factoryKey, &factoryLen) != 0) return SM_ERR_AGREEMENT;
  u8 recovered[kMod];
  if (QeRsaEnc(kMod, factoryKey, kExponent, 4, factoryBlock, recovered) != 0) return SM_ERR_AGREEMENT;
  // The layout after the padding (DigestInfo 15, SHA-1 of the token modulus 20, its first 82 bytes) fills the
  // block exactly with 8 FF bytes; any other count would read past it.
  if (CheckRsaPkcs01Padding(recovered, kMod) != 11) return SM_ERR_AGREEMENT;
  if (std::memcmp(recovered + 11, kSha1DigestInfo, sizeof kSha1DigestInfo) != 0) return SM_ERR_AGREEMENT;
  const u8 *modulusHash = recovered + 11 + 15;
  u8 tokenModulus[kMod];
  std::memcpy(tokenModulus, modulusHash + 20, 82);

  u8 opened[kMod], message[kMod];
  u32 messageLen = sizeof message;
  rc = QeRsaDec(kMod, host.p, host.q, host.dp, host.dq, host.qinv, hostBlock, opened);
  if (rc == 0) rc = QePaddingRemove(opened, kMod, PADDING_PKCS1_TYPE2, kMod, message, &messageLen);
  QeMemSafeClear(opened, sizeof opened);
  if (rc != 0 || messageLen != 66) {
    QeMemSafeClear(message, sizeof message);
    return SM_ERR_AGREEMENT;
  }
  std::memcpy(tokenModulus + 82, message, 46);
  u8 check[20];
  bool ok = Sha1(tokenModulus, kMod, check) && std::memcmp(check, modulusHash, 20) == 0 &&
            QeRsaVerify(kMod, tokenModulus, kExponent, 4, transcriptHash, 20, tokenSig, kMod) == 0;
  rc = ok ? SmStoreSession(sm, SYMM_ALG_3DES_2KEY, message + 46, message + 50) : SM_ERR_AGREEMENT;
  QeMemSafeClear(message, sizeof message);
  return rc;
}

}  // namespace qe::drv

QE_API u32 CheckRsaPkcs01Padding(const u8 *block, u32 len) {
  if (block == nullptr || (len != 128 && len != 256) || block[0] != 0x00 || block[1] != 0x01) return 0;
  u32 i = 2;
  while (i < len && block[i] == 0xFF) ++i;
  if (i - 2 < 8 || i >= len || block[i] != 0x00) return 0;
  return i + 1;
}
