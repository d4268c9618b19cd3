// The legacy RSA key agreement of mode 2: two SHA-1 transcripts, the token's modulus recovered from a block
// signed by the factory key, the host's signature over the first transcript, a two-key triple-DES session.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "token/driver/secure_messaging.h"

namespace qe::drv {

namespace {

// Runs two exchanges with the token. SmPrepareLegacy sends random bytes, lets RecoverTokenModulus
// prove the token's modulus from the first answer, then sends the host's modulus and signature.
// The second answer brings an encrypted key block and the token's signature. Both transcripts take
// the same bytes up to the host's modulus; h1 ends there to be signed, while h2 goes on to check
// the token. The key block is opened only after that check.
constexpr u32 kHostMod = 128;
constexpr u32 kMaxFirstAnswer = 1024;
constexpr u8 kExponent[4] = {0x00, 0x01, 0x00, 0x01};

struct HostRsaKey {
  u8 n[kHostMod], e[4], d[kHostMod], p[64], q[64], dp[64], dq[64], qinv[64];
  ~HostRsaKey() { QeMemSafeClear(this, sizeof *this); }
};

// A running SHA-1 transcript.
class Transcript {
 public:
  // A failed init leaves ok_ false and a failed Add clears it for good, so callers add without
  // checks and test Finish alone.
  Transcript() { ok_ = QeHashInit(&h_, nullptr, HASH_ALG_SHA1) == 0; }
  ~Transcript() {
    if (h_ != nullptr) QeHashRelease(h_);
  }
  Transcript(const Transcript &) = delete;
  Transcript &operator=(const Transcript &) = delete;
  void Add(const u8 *data, u32 len) { ok_ = ok_ && QeHashUpdate(h_, data, len) == 0; }
  // DigestInfo prefix || SHA-1, the 35 bytes a PKCS#1 type-1 signature carries.
  bool Finish(u8 out[35]) {
    u8 prefix[32];
    if (!ok_ || QeHashGetOid(HASH_ALG_SHA1, prefix) != 15) return false;
    std::memcpy(out, prefix, 15);
    return QeHashFinal(h_, out + 15) == 0;
  }

 private:
  tinyHash_st *h_ = nullptr;
  bool ok_ = false;
};

// The token's modulus from the first answer, checked against the hash the factory signed.
u32 RecoverTokenModulus(const u8 *a1, u32 a1Len, u8 *modulus, u32 *modulusLen) {
  // Byte 1 of the answer picks the block: nonzero means 128 bytes under rsa.0, zero means 256
  // under rsa2048.
  const bool shortKey = a1Len > 1 && a1[1] != 0;
  const u32 k = shortKey ? 128 : 256;
  u8 factory[256], recovered[256];
  if (FactoryKey(shortKey ? "rsa.0" : "rsa2048", factory, k) != 0 || a1Len < 12 + k) return SM_ERR_AGREEMENT;
  if (QeRsaEnc(static_cast<u16>(k), factory, kExponent, 4, a1 + 12, recovered) != 0) return SM_ERR_AGREEMENT;
  u32 p = CheckRsaPkcs01Padding(recovered, k);
  if (p < 11 || k - p < 20) return SM_ERR_AGREEMENT;
  const u8 *hash = recovered + p;
  // With k = 256 and p = 108, m is 128 and the modulus is complete; with p = 11, m is 225 and the
  // 31 bytes after the block make 256.
  u32 m = k - p - 20;
  std::memcpy(modulus, hash + 20, m);
  if (m != 128) {
    // The signed block cannot hold the whole modulus: its last 31 bytes follow the block.
    if (a1Len < 12 + k + 31 || m + 31 > 256) return SM_ERR_AGREEMENT;
    std::memcpy(modulus + m, a1 + 12 + k, 31);
    m += 31;
  }
  u8 check[20];
  // The signed hash covers the joined modulus, so it also vouches for the 31 bytes sent outside
  // the signed block.
  if (QeHashData(HASH_ALG_SHA1, modulus, m, check) != 20 || std::memcmp(check, hash, 20) != 0) return SM_ERR_AGREEMENT;
  *modulusLen = m;
  return 0;
}

}  // namespace

u32 SmPrepareLegacy(SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm) {
  u8 request1[17] = {0x80, 0x33, 0x4B, 0x4E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
  if (QeGetRand(request1 + 13, 4) != 0) return SM_ERR_AGREEMENT;
  u8 a1[kMaxFirstAnswer];
  u32 a1Len = 0;
  u32 rc = send(ctx, request1, sizeof request1, a1, sizeof a1, &a1Len);
  if (rc == (DRV_CARD_SW | 0x6FF2)) return rc;
  if (rc != 0) return SM_ERR_AGREEMENT;
  Transcript h1, h2;
  h1.Add(request1 + 5, 12), h2.Add(request1 + 5, 12);
  h1.Add(a1, a1Len), h2.Add(a1, a1Len);
  u8 tokenModulus[256];
  u32 tokenLen = 0;
  if (u32 r = RecoverTokenModulus(a1, a1Len, tokenModulus, &tokenLen); r != 0) return r;

  HostRsaKey host;
  if (QeRsaGen(1024, host.n, host.e, host.d, host.p, host.q, host.dp, host.dq, host.qinv) != 0) return SM_ERR_AGREEMENT;
  // Extended length 0x0104 is 260: 132 bytes of data from offset 7, then the 128-byte host
  // signature at 139.
  u8 request2[267] = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00};
  std::memcpy(request2 + 11, host.n, kHostMod);
  h1.Add(request2 + 7, 132), h2.Add(request2 + 7, 132);
  u8 signed1[35], block[kHostMod];
  u32 blockLen = sizeof block;
  if (!h1.Finish(signed1) || QePadding(signed1, 35, PADDING_PKCS1_TYPE1, kHostMod, block, &blockLen) != 0 ||
      QeRsaDec(kHostMod, host.p, host.q, host.dp, host.dq, host.qinv, block, request2 + 139) != 0)
    return SM_ERR_AGREEMENT;
  u8 a2[kHostMod + 256 + 16];
  u32 a2Len = 0;
  rc = send(ctx, request2, sizeof request2, a2, sizeof a2, &a2Len);
  if (rc == (DRV_CARD_SW | 0x6FF2)) return rc;
  if (rc != 0 || a2Len < kHostMod + tokenLen) return SM_ERR_AGREEMENT;
  // Adding the host's signature and the encrypted key block ties the token's signature to both, so
  // a swapped block fails the verification.
  h2.Add(request2 + 139, kHostMod);
  h2.Add(a2, kHostMod);
  u8 signed2[35];
  if (!h2.Finish(signed2) ||
      QeRsaVerify(static_cast<u16>(tokenLen), tokenModulus, kExponent, 4, signed2, 35, a2 + kHostMod, tokenLen) != 0)
    return SM_ERR_AGREEMENT;
  u8 keyBlock[kHostMod];
  rc = QeRsaDec(kHostMod, host.p, host.q, host.dp, host.dq, host.qinv, a2, keyBlock);
  // The last 20 bytes of the 128-byte block are the session id at 108 and the 16-byte key at 112.
  rc = rc == 0 && keyBlock[0] == 0x00 && keyBlock[1] == 0x02
           ? SmStoreSession(sm, SYMM_ALG_3DES_2KEY, keyBlock + 108, keyBlock + 112)
           : SM_ERR_AGREEMENT;
  QeMemSafeClear(keyBlock, sizeof keyBlock);
  return rc;
}

}  // namespace qe::drv
