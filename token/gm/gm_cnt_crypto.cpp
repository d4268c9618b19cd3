// Cryptography with a GM container's keys: public-key encryption on the host (RSA with PKCS#1 type 2
// padding, SM2 single-shot or in parts), private-key decryption and signing on the card, and the SM2 key
// agreement steps, which only resolve the container and hand their values to the card commands.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/common/host_rsa_encrypt.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_keys.h"
#include "token/gm/gm_nodes.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_target.h"

using namespace qe::gm;

namespace {

// Each entry point turns slot, application and container index into a CntTarget through ResolveCnt
// and takes the key's algorithm, presence flag or public key from the container record. That
// record, not the caller, decides between the RSA and the SM2 path. A nonzero code from any step
// is returned at once. Only SM2 encryption keeps state here between calls, in a context node found
// by target and key spec, so the parts of a message must arrive in order. In key agreement, the id
// handed out by GMCntSm2KeyAgreeGenData is what GMCntSm2KeyAgreeGenKey takes to finish.
constexpr u32 kSm2C1 = 64, kSm2C3 = 32, kSm2Half = 32;
// Three framing bytes plus at least eight padding bytes: a 128-byte modulus leaves 117 bytes for
// the value.
constexpr u32 kPkcs1Overhead = 11;

u32 CheckKeySpec(u32 keySpec) { return keySpec == 1 || keySpec == 2 ? 0u : GM_ERR_PARAM; }

u32 EncryptRsa(const BlkAsymKeyTag &key, u32 raw, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return qe::cos::HostRsaEncrypt(key, raw, in, inLen, out, outLen, QE_ERR_BUFFER_TOO_SMALL, GM_ERR_PARAM);
}

// SM2 in parts: C1 with the first part, C2 pieces, C3 with the last. A message in one final part comes out
// C1 || C3 || C2. A last part after earlier ones cannot be put in that order (C1 and the first C2 bytes are
// already out), so it is refused before anything is produced, and the state is ended.
u32 EncryptSm2(BlkSm2EncStateTag &state, const BlkAsymKeyTag &key, u32 final, const u8 *in, u32 inLen, u8 *out,
               u32 *outLen) {
  // Wiping the state also resets started, so the next call begins a new message with its own C1.
  if (final && state.started) {
    QeMemSafeClear(&state, sizeof state);
    return QE_ERR_UNEXPECTED_RESULT;
  }
  // C1 is counted only for the first part and C3 only for the last: 10 bytes in one final part
  // need 10 + 64 + 32 = 106, a 16-byte first part 80, a 16-byte middle part just 16.
  const u32 needed = inLen + (state.started ? 0 : kSm2C1) + (final ? kSm2C3 : 0);
  // A size query returns before the state is touched, so the same part can be passed again with a
  // buffer.
  if (out == nullptr) return *outLen = needed, 0u;
  if (*outLen < needed) return *outLen = needed, QE_ERR_BUFFER_TOO_SMALL;
  const u32 rc = QeSm2EncEx(key.body.sm2.x, key.body.sm2.y, final, &state, in, inLen, out, outLen);
  // A failed part ends the message as a final one does; no later part can continue from a
  // half-updated state.
  if (rc != 0 || final) QeMemSafeClear(&state, sizeof state);
  if (rc != 0 || !final) return rc;
  // The offsets used below hold only for exactly this length.
  if (*outLen != inLen + kSm2C1 + kSm2C3) return QE_ERR_UNEXPECTED_RESULT;
  // The output so far is C1, C2, C3. C2 is set aside because moving C3 forward overwrites it. With
  // 10 bytes of input, C3 moves from offset 74 to 64 and C2 goes back in at 96; those C3 ranges
  // overlap, hence memmove.
  std::vector<u8> c2(out + kSm2C1, out + kSm2C1 + inLen);
  std::memmove(out + kSm2C1, out + kSm2C1 + inLen, kSm2C3);
  std::memcpy(out + kSm2C1 + kSm2C3, c2.data(), inLen);
  QeMemSafeClear(c2.data(), inLen);
  return 0;
}

// The PKCS#1 type 1 block of an RSA signature: DigestInfo (unless the caller gave one) and the data, or the
// caller's value right-aligned without padding for HASH_ALG_EXTERNAL.
u32 RsaSignBlock(u32 hashId, const u8 *data, u32 len, u32 isDigestInfo, u32 m, u8 *block) {
  // The block buffer of Sign and the value buffer below both hold 512 bytes, so a longer modulus
  // must stop here.
  if (m == 0 || m > 512) return GM_ERR_NO_KEY;
  if (hashId == HASH_ALG_EXTERNAL) {
    if (len > m) return GM_ERR_PARAM;
    std::memset(block, 0, m);
    // A 20-byte value under a 128-byte modulus lands at offset 108, behind 108 zero bytes.
    std::memcpy(block + m - len, data, len);
    return 0;
  }
  u8 value[512];
  u32 prefix = 0;
  if (!isDigestInfo) {
    // The return value serves as the prefix length, so anything above 64 is refused before it is
    // used as an offset.
    prefix = QeHashGetOid(hashId, value);
    if (prefix > 64) return GM_ERR_PARAM;
  }
  // The value must leave room for the padding: a longer one would overrun the block.
  if (u64{len} + prefix + kPkcs1Overhead > m) return GM_ERR_PARAM;
  // The check above also bounds this copy: prefix and data together are at most 512 - 11 = 501
  // bytes.
  std::memcpy(value + prefix, data, len);
  u32 blockLen = m;
  return QePadding(value, prefix + len, PADDING_PKCS1_TYPE1, m, block, &blockLen);
}

// Checks that the private key is present, then picks the card command by algorithm, key spec,
// modulus size and APDU mode.
u32 Sign(const CntTarget &t, u32 keySpec, u32 hashId, const u8 *data, u32 len, u32 isDigestInfo, u8 *sig,
         u32 *sigLen) {
  const BlkGMTokenKeyInfoTag &info = KeyInfo(*t.cntRecord, keySpec);
  if ((info.privatePresent & 1) == 0) return GM_ERR_NO_KEY;
  const u16 a = t.AppId(), c = t.CntId();
  const bool extended = t.ctx->extApduMode == 1;
  if (info.algorithm == 1) {
    if (hashId != HASH_ALG_SM3) return GM_ERR_PARAM;
    // An SM2 signature is two 32-byte halves, so the query answers 64 without a card signature.
    if (sig == nullptr) return *sigLen = 2 * kSm2Half, 0u;
    if (!extended && keySpec == 2) return GMCosECCSign(t.slot, a, c, 1, nullptr, 0, data, len, sig, sigLen);
    return GMCos_Ex_ECCPriKeyOperation(t.slot, a, c, keySpec == 2 ? 2 : 1, 1, nullptr, 0, data, len, sig, sigLen);
  }
  if (info.algorithm != 0) return GM_ERR_NOT_SUPPORTED;
  BlkAsymKeyTag pub{};
  // The public key is needed only for its modulus length, which sizes both the padded block and
  // the signature.
  if (u32 rc = RecordPublicKey(*t.cntRecord, keySpec, &pub); rc != 0) return rc;
  const u32 m = pub.length;
  if (sig == nullptr) return *sigLen = m, 0u;
  u8 block[512];
  if (u32 rc = RsaSignBlock(hashId, data, len, isDigestInfo, m, block); rc != 0) return rc;
  // The external hash id is never passed on to the card; the block already carries the caller's
  // value, and SHA-1 fills the parameter.
  const u32 cardHash = hashId == HASH_ALG_EXTERNAL ? HASH_ALG_SHA1 : hashId;
  const bool md5 = hashId == HASH_ALG_MD5 || hashId == HASH_ALG_MD5_SHA1;
  // GMCosRSASign is used only when all four conditions hold, such as a 256-byte modulus with
  // SHA-1, key spec 2 and no extended APDUs. A 512-byte modulus, an MD5 hash or key spec 1 takes
  // the other command.
  const u32 rc = m <= 256 && !md5 && keySpec == 2 && !extended
                     ? GMCosRSASign(t.slot, a, c, 1, cardHash, block, m, sig, sigLen)
                     : GMCos_Ex_RsaPriKeyOperation(t.slot, a, c, keySpec == 2 ? 2 : 1, block, m, sig, sigLen);
  QeMemSafeClear(block, sizeof block);
  return rc;
}

// Reads an integer carried in a pointer-sized argument; the pointer is never dereferenced, so a
// length of 16 arrives as address 16.
template <typename T>
T Value(void *arg) {
  return static_cast<T>(reinterpret_cast<uintptr_t>(arg));
}

}  // namespace

QE_API u32 GMCntEnc(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, u32 raw, const u8 *in, u32 inLen, u8 *out,
                    u32 *outLen) {
  if (u32 rc = CheckKeySpec(keySpec); rc != 0) return rc;
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  BlkAsymKeyTag key{};
  if (u32 rc = RecordPublicKey(*t.cntRecord, keySpec, &key); rc != 0) return rc;
  // RSA encrypts each call on its own: final is ignored and no context node is requested.
  if (key.type == ASYM_ALG_RSA) return EncryptRsa(key, raw, in, inLen, out, outLen);
  BlkGMSm2CtxNodeTag *node = nullptr;
  if (u32 rc = Sm2Context(t, keySpec, false, &node); rc != 0) return rc;
  return EncryptSm2(node->state, key, final, in, inLen, out, outLen);
}

QE_API u32 GMCntDec(u32 slot, u32 app, u32 cnt, u32 keySpec, u32, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (u32 rc = CheckKeySpec(keySpec); rc != 0) return rc;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  const BlkGMTokenKeyInfoTag &info = KeyInfo(*t.cntRecord, keySpec);
  // Bit 0 marks a private key in the container; without it no decryption command is sent.
  if ((info.privatePresent & 1) == 0) return GM_ERR_NO_KEY;
  if (info.algorithm == 1)
    return GMCos_Ex_Sm2Dec(slot, t.AppId(), t.CntId(), keySpec, info.keyBytes, in, inLen, out, outLen);
  return GMCos_Ex_RsaPriKeyOperation(slot, t.AppId(), t.CntId(), keySpec, in, inLen, out, outLen);
}

QE_API u32 GMCntSign1G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, const u8 *data, u32 len,
                       u32 isDigestInfo, u8 *sig, u32 *sigLen) {
  // Data is required even when sig is null and only the length is wanted.
  if (sigLen == nullptr || data == nullptr || len == 0) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  return Sign(t, keySpec, hashId, data, len, isDigestInfo, sig, sigLen);
}

// mode and idLen are integers in pointer form, while id and tempKey are real pointers.
QE_API u32 GMCntSm2KeyAgreeGenData(u32 slot, u32 app, u32 cnt, u32, u32 algorithm, void *mode, void *id, void *idLen,
                                   void *tempKey, void *, u32 *agreementId) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  return GMCosECCGenAgreeData(slot, t.AppId(), t.CntId(), algorithm, Value<u32>(mode), static_cast<const u8 *>(id),
                              Value<u32>(idLen), agreementId, static_cast<BlkAsymKeyTag *>(tempKey));
}

QE_API u32 GMCntSm2KeyAgreeGenDataAndKey(u32 slot, u32 app, u32 cnt, u32, u32 algorithm, void *mode, void *sponsorId,
                                         void *sponsorIdLen, void *id, void *idLen, void *sponsorKey,
                                         void *sponsorTempKey, void *tempKey, void *, u32 *keyId) {
  // Both keys are copied by value into the request, so they must be present before the container
  // is resolved.
  if (sponsorKey == nullptr || sponsorTempKey == nullptr) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  BlkGMAgreeRequestTag request{};
  request.alg = algorithm, request.mode = Value<u32>(mode);
  request.key1 = *static_cast<const BlkAsymKeyTag *>(sponsorKey);
  request.key2 = *static_cast<const BlkAsymKeyTag *>(sponsorTempKey);
  request.id1 = static_cast<const u8 *>(sponsorId), request.id1Len = Value<u32>(sponsorIdLen);
  request.id2 = static_cast<const u8 *>(id), request.id2Len = Value<u32>(idLen);
  return GMCosECCGenAgreeDataAndKey(slot, t.AppId(), t.CntId(), &request, keyId,
                                    static_cast<BlkAsymKeyTag *>(tempKey));
}

QE_API u32 GMCntSm2KeyAgreeGenKey(u32 slot, u32 app, u32 cnt, u32 agreementId, void *id, void *idLen, void *peerKey,
                                  void *peerTempKey, u32 *keyId) {
  if (peerKey == nullptr || peerTempKey == nullptr) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  // alg, mode and the first identity stay zero; this step identifies the agreement by agreementId
  // and supplies only the peer's keys and id2.
  BlkGMAgreeRequestTag request{};
  request.key1 = *static_cast<const BlkAsymKeyTag *>(peerKey);
  request.key2 = *static_cast<const BlkAsymKeyTag *>(peerTempKey);
  request.id2 = static_cast<const u8 *>(id), request.id2Len = Value<u32>(idLen);
  return GMCosECCGenKey(slot, t.AppId(), t.CntId(), agreementId, &request, keyId);
}
