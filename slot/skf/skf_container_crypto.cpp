// Private-key work of a container chosen by flag: signing a finished SKF hash, RSA and SM2 decryption.
#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "token/shared/slot_result.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/skf/skf_hooks.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

constexpr u32 kOpDecrypt = 2;

u32 KeySpecOf(BOOL flag) { return (flag & 0xFF) != 0 ? kKeySpecSign : kKeySpecExchange; }

// The chosen key must hold its private half and be of the operation's kind (and, for RSA, the data's length).
u32 CheckContainerKey(const BlkSkfCntNodeTag &cnt, u32 keySpec, u32 algorithm, u32 rsaLen) {
  BlkCntInfoTag info;
  if (u32 rc = ReadCntInfo(cnt.slotCnt, &info); rc != 0) return rc;
  const BlkCntAttrTag &attr = KeyAttr(info, keySpec);
  if ((attr.flags & kAttrPrivate) == 0) return SAR_KEYNOTFOUNTERR;
  if (attr.algorithm != algorithm) return SAR_KEYINFOTYPEERR;
  if (algorithm == kCntAlgRsa && attr.bits / 8 != rsaLen) return SAR_KEYINFOTYPEERR;
  return 0;
}

// Signs the slot hash of an SKF hash handle of the same device (hook entry 3 first, when set). sig null asks
// for the length.
u32 SignHash(SkfCall &call, HCONTAINER hContainer, BOOL flag, HANDLE hHash, u8 *sig, u32 *sigLen) {
  std::shared_ptr<BlkSkfCntNodeTag> cnt;
  if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
  std::shared_ptr<BlkSkfHashNodeTag> hash;
  if (u32 rc = call.Resolve(hHash, &hash); rc != 0) return rc;
  // The hash must belong to the container's device: the first resolution's lock covers only that slot.
  if (hash->device != cnt->device) return SAR_INVALIDHANDLEERR;
  const u32 keySpec = KeySpecOf(flag);
  u32 needed = 0;
  if (u32 rc = XSlotCntSignHash(cnt->slotCnt, keySpec, hash->slotHash, nullptr, &needed); rc != 0) return rc;
  if (sig == nullptr) {
    *sigLen = needed;
    return 0;
  }
  if (PFN_SkfSignBefore hook = SkfHooks().SignHashBefore; hook != nullptr) {
    if (u32 rc = hook(cnt->slot, cnt->slotApp, cnt->slotCnt, keySpec, hash->hashAlg, hash->slotHash); rc != 0)
      return rc;
  }
  return XSlotCntSignHash(cnt->slotCnt, keySpec, hash->slotHash, sig, sigLen);
}

// The SM3 value of an SKF hash, finished now when the caller has not finished it (with a Za still pending
// hashed as its last piece).
u32 FinishedDigest(BlkSkfHashNodeTag &hash, u8 digest[32]) {
  if (hash.hashAlg != kHashSm3) return SAR_INVALIDPARAMERR;
  u32 rc = hash.zaPending != 0 ? XSlotHashData(hash.slotHash, hash.za, sizeof hash.za, 1)
                               : XSlotHashData(hash.slotHash, nullptr, 0, 1);
  if (rc != 0 && rc != SLOT_ERR_HASH_FINISHED) return rc;
  hash.zaPending = 0;
  u32 len = 32;
  return XSlotHashGetValue(hash.slotHash, digest, &len);
}

u32 RsaDecrypt(SkfCall &call, HCONTAINER hContainer, u32 keySpec, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (in == nullptr || (inLen != 128 && inLen != 256) || outLen == nullptr) return SAR_INVALIDPARAMERR;
  std::shared_ptr<BlkSkfCntNodeTag> cnt;
  if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
  if (u32 rc = CheckContainerKey(*cnt, keySpec, kCntAlgRsa, inLen); rc != 0) return rc;
  if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpDecrypt); rc != 0) return rc;
  u8 plain[256];
  u32 plainLen = sizeof plain;
  u32 rc = XSlotCntDec(cnt->slotCnt, keySpec, 1, in, inLen, plain, &plainLen);
  if (rc == 0) rc = out == nullptr ? (*outLen = plainLen, 0u) : QeGetReturnData(plain, plainLen, out, outLen);
  QeMemSafeClear(plain, sizeof plain);
  return rc;
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_RSASignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE *pbSignature,
                               ULONG *pulSignLen) {
  return SkfRun("QeSKF_RSASignHash", [&](SkfCall &call) -> u32 {
    if (pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    return SignHash(call, hContainer, bSignFlag, hHash, pbSignature, pulSignLen);
  });
}

QE_API ULONG QeSKF_ECCSignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, ECCSIGNATUREBLOB *pSignature) {
  return SkfRun("QeSKF_ECCSignHash", [&](SkfCall &call) -> u32 {
    if (pSignature == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    std::shared_ptr<BlkSkfHashNodeTag> hash;
    if (u32 rc = call.Resolve(hHash, &hash); rc != 0) return rc;
    if (hash->device != cnt->device) return SAR_INVALIDHANDLEERR;
    // The token signs the finished SKF digest as it stands. Handed over as a hash context, the slot layer would
    // hash a Za of its own in front of it, and SM3(Za || M) of SKF_DigestInit would then carry Za twice.
    u8 digest[32];
    if (u32 rc = FinishedDigest(*hash, digest); rc != 0) return rc;
    SlotHash value;
    if (u32 rc = value.Init(cnt->slot, kHashSm3); rc != 0) return rc;
    if (u32 rc = value.SetValue(digest); rc != 0) return rc;
    const u32 keySpec = KeySpecOf(bSignFlag);
    if (PFN_SkfSignBefore hook = SkfHooks().SignHashBefore; hook != nullptr) {
      if (u32 rc = hook(cnt->slot, cnt->slotApp, cnt->slotCnt, keySpec, hash->hashAlg, hash->slotHash); rc != 0)
        return rc;
    }
    u8 sig[256] = {};
    u32 sigLen = sizeof sig;
    // The blob is written only with a whole signature, never from a failed or short one.
    if (u32 rc = XSlotCntSignHash(cnt->slotCnt, keySpec, value.handle(), sig, &sigLen); rc != 0) return rc;
    if (sigLen != 2 * kSm2Bytes) return SAR_INVALIDPARAMERR;
    EccSignatureFromRaw(sig, pSignature);
    return 0u;
  });
}

QE_API ULONG QeSKF_RSADecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                              ULONG *pulOutLen) {
  return SkfRun("QeSKF_RSADecrypt", [&](SkfCall &call) -> u32 {
    return RsaDecrypt(call, hContainer, KeySpecOf(bSignFlag), pbIn, ulInLen, pbOut, pulOutLen);
  });
}

QE_API ULONG QeSKF_Ex_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                       ULONG *pulOutLen) {
  return SkfRun("QeSKF_Ex_RSAPrvKeyDecrypt", [&](SkfCall &call) -> u32 {
    return RsaDecrypt(call, hContainer, kKeySpecExchange, pbIn, ulInLen, pbOut, pulOutLen);
  });
}

QE_API ULONG QeSKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, ECCCIPHERBLOB *pCipherBlob, BYTE *pbOut,
                              ULONG *pulOutLen) {
  return SkfRun("QeSKF_ECCDecrypt", [&](SkfCall &call) -> u32 {
    if (pCipherBlob == nullptr || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    const u32 keySpec = KeySpecOf(bSignFlag);
    if (u32 rc = CheckContainerKey(*cnt, keySpec, kCntAlgSm2, 0); rc != 0) return rc;
    const u32 cipherLen = pCipherBlob->CipherLen;
    if (pbOut == nullptr) {
      *pulOutLen = cipherLen;
      return 0u;
    }
    std::vector<u8> token(u64{cipherLen} + 96);
    u32 tokenLen = static_cast<u32>(token.size());
    if (u32 rc = SkfEccCipher2SlotSm2Cipher(pCipherBlob, u64{164} + cipherLen, token.data(), &tokenLen); rc != 0)
      return rc;
    if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpDecrypt); rc != 0) return rc;
    return XSlotCntDec(cnt->slotCnt, keySpec, 1, token.data(), tokenLen, pbOut, pulOutLen);
  });
}

}  // extern "C"
