// Key pairs, public keys, signatures and verification on a container, random numbers, and SM2 encryption on
// the host.
#include <cstring>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/skf/skf_hooks.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// Puts the SKF key calls on top of the slot layer: each exported function runs its body through
// SkfRun, directly or by forwarding, and returns the first non-zero code it meets. Container calls
// resolve the handle to a node and use its slotCnt for the key work, while device calls need just
// the slot number. Signing and verification both load a SlotHash first and pass its handle on;
// hook entry 2 is asked before the container's key signs. Public keys and SM2 signatures are
// converted between the SKF blobs and the slot layer's raw forms on the way in and out.
constexpr u32 kRsaFamily = ASYM_ALG_RSA, kSm2Family = ASYM_ALG_SM2;
// Bounds the stack copies in the RSA sign and verify calls, so the length check must come before
// the memcpy there.
constexpr u32 kSignDataMax = 512;
// PKCS#1 v1.5 signature padding needs at least 11 bytes: 00 01, eight or more FF bytes, and a
// closing 00.
constexpr u32 kPkcs1Frame = 11;
constexpr u32 kSignRoom = 1024;
constexpr u32 kOpKeyGeneration = 1, kOpSign = 3;

u32 ResolveDevice(SkfCall &call, DEVHANDLE hDev, std::shared_ptr<BlkSkfDevNodeTag> *dev) {
  return SkfGetDevInfoEx(SkfHandleValue(hDev), true, 0xFFFFFFFF, dev, call.lockWord());
}

// Hook entry 2 (signing of data) when set.
u32 SignDataBefore(const BlkSkfCntNodeTag &cnt, u32 keySpec, const SlotHash &hash) {
  // An empty entry counts as consent, so signing goes on without a policy. The table is looked up
  // at each call, so one installed for testing takes effect at once.
  PFN_SkfSignBefore hook = SkfHooks().SignDataBefore;
  return hook == nullptr ? 0 : hook(cnt.slot, cnt.slotApp, cnt.slotCnt, keySpec, hash.hashId(), hash.handle());
}

// Generation on the token with the policy of hook entry 1, then the public key into the caller's blob.
u32 GenerateKeyPair(SkfCall &call, HCONTAINER hContainer, u32 keySpec, u32 family, u32 bits, u32 blobFamily,
                    void *blob) {
  std::shared_ptr<BlkSkfCntNodeTag> cnt;
  if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
  // Arguments are checked after the handle, so a bad handle is the error reported when both are
  // wrong.
  if ((keySpec != kKeySpecExchange && keySpec != kKeySpecSign) || blob == nullptr) return SAR_INVALIDPARAMERR;
  // The size is checked for RSA alone, since there it comes from the caller; the SM2 caller passes
  // a fixed 256.
  if (family == kRsaFamily && bits != 1024 && bits != 2048) return SAR_INVALIDPARAMERR;
  PFN_SkfGenKeyPairBefore policy = SkfHooks().GenKeyPairBefore;
  // Here an empty entry is an error, unlike entry 2: no generation option is assumed when there is
  // no policy to choose one.
  if (policy == nullptr) return QE_ERR_INVALID_DATA;
  u32 option = 0;
  // The policy and then the cached PIN must both agree before the token is touched. The option
  // stays 0 if the policy succeeds without setting it.
  if (u32 rc = policy(cnt->slot, cnt->slotApp, cnt->slotCnt, keySpec, family, bits, &option); rc != 0) return rc;
  if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpKeyGeneration); rc != 0) return rc;
  if (u32 rc = XSlotCntGenKey(cnt->slotCnt, keySpec, family, bits, option); rc != 0) return rc;
  BlkAsymKeyTag key{};
  // The public half is read back from the container to fill the blob. If this or the conversion
  // fails, the call reports an error although the new key pair has already been generated.
  if (u32 rc = XSlotCntReadPubKey2(cnt->slotCnt, keySpec, &key); rc != 0) return rc;
  // The slot layer and the SKF conversion take separate family codes, which is why blobFamily is
  // passed next to family.
  return SlotAsymmKey2SkfAsymmKey(&key, blobFamily, 0, blob);
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
  return SkfRun("QeSKF_GenRandom", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = ResolveDevice(call, hDev, &dev); rc != 0) return rc;
    if (pbRandom == nullptr || ulRandomLen == 0) return SAR_INVALIDPARAMERR;
    return XSlotGenRand(dev->slot, pbRandom, ulRandomLen);
  });
}

QE_API ULONG QeSKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
  return SkfRun("QeSKF_Ex_GenRSAKeyPair", [&](SkfCall &call) -> u32 {
    return GenerateKeyPair(call, hContainer, ulKeySpec, kRsaFamily, ulBitsLen, kSkfFamilyRsa, pBlob);
  });
}

QE_API ULONG QeSKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  // This hook runs before SkfRun, with the handle still unresolved. A non-zero answer ends the
  // call through SkfEnd with a zero lock word, because no SkfCall exists yet; zero lets normal
  // generation follow.
  if (PFN_SkfEccGenBefore hook = SkfHooks().EccGenKeyPairBefore; hook != nullptr) {
    u32 noLock = 0;
    if (u32 rc = hook(hContainer, ulAlgId, pBlob); rc != 0) return SkfEnd("QeSKF_Ex_GenECCKeyPair", rc, &noLock);
  }
  return SkfRun("QeSKF_Ex_GenECCKeyPair", [&](SkfCall &call) -> u32 {
    if (ulAlgId != 0x00020100 && ulAlgId != 0x00020200 && ulAlgId != 0x00020400 && ulAlgId != 0x00020800) {
      // The handle is resolved even though the algorithm is already refused, so that an invalid
      // handle reports its own error first.
      std::shared_ptr<BlkSkfCntNodeTag> cnt;
      if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
      return SAR_INVALIDPARAMERR;
    }
    // The accepted algorithm identifiers all lead to the same 256-bit SM2 key pair; ulAlgId goes
    // no further than the check above.
    return GenerateKeyPair(call, hContainer, ulKeySpec, kSm2Family, 256, kSkfFamilySm2, pBlob);
  });
}

QE_API ULONG QeSKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
  return QeSKF_Ex_GenRSAKeyPair(hContainer, kKeySpecSign, ulBitsLen, pBlob);
}

QE_API ULONG QeSKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  // Going through the Ex call means that hook entry 9 applies here too.
  return QeSKF_Ex_GenECCKeyPair(hContainer, kKeySpecSign, ulAlgId, pBlob);
}

QE_API ULONG QeSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
  return SkfRun("QeSKF_ExportPublicKey", [&](SkfCall &call) -> u32 {
    if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkCntInfoTag info;
    if (u32 rc = ReadCntInfo(cnt->slotCnt, &info); rc != 0) return rc;
    // The low byte alone decides: 1 selects the signature key, while 0x100 has a zero low byte and
    // selects the exchange key.
    const u32 keySpec = (bSignFlag & 0xFF) != 0 ? kKeySpecSign : kKeySpecExchange;
    const BlkCntAttrTag &attr = KeyAttr(info, keySpec);
    // This comes before the length query, so asking for the size of a key that is not there fails
    // as well.
    if ((attr.flags & kAttrPublic) == 0) return SAR_KEYNOTFOUNTERR;
    const bool ecc = attr.algorithm == kCntAlgSm2;
    const u32 size = ecc ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB);
    // A null blob is a length query: the size follows from the key's algorithm, and the key itself
    // is not read.
    if (pbBlob == nullptr) {
      *pulBlobLen = size;
      return 0u;
    }
    // On this error *pulBlobLen keeps the caller's value; the needed size has to be asked for with
    // a null blob.
    if (*pulBlobLen < size) return SAR_BUFFER_TOO_SMALL;
    BlkAsymKeyTag key{};
    if (u32 rc = XSlotCntReadPubKey2(cnt->slotCnt, keySpec, &key); rc != 0) return rc;
    if (u32 rc = SlotAsymmKey2SkfAsymmKey(&key, ecc ? kSkfFamilySm2 : kSkfFamilyRsa, 0, pbBlob); rc != 0) return rc;
    *pulBlobLen = size;
    return 0u;
  });
}

QE_API ULONG QeSKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                               ULONG *pulSignLen) {
  return SkfRun("QeSKF_RSASignData", [&](SkfCall &call) -> u32 {
    if (pbData == nullptr || ulDataLen == 0 || ulDataLen > kSignDataMax || pulSignLen == nullptr)
      return SAR_INVALIDPARAMERR;
    u8 data[kSignDataMax];
    // The next step may strip a hash prefix from the bytes and shorten len, so it works on a copy
    // and leaves the caller's buffer as it was.
    std::memcpy(data, pbData, ulDataLen);
    u32 len = ulDataLen;
    const u32 hashId = SkfGetHashAlgFromSignData(data, &len);
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkCntInfoTag info;
    if (u32 rc = ReadCntInfo(cnt->slotCnt, &info); rc != 0) return rc;
    // Tested on the length left after the prefix is gone. A 1024-bit key has 128 bytes, so 117
    // bytes pass (117 + 11 = 128) and 118 are refused; a 2048-bit key takes up to 245.
    if (len + kPkcs1Frame > info.sign.bits / 8) return SAR_INVALIDPARAMERR;
    SlotHash hash;
    if (u32 rc = hash.Init(cnt->slot, hashId); rc != 0) return rc;
    // The data is already a digest, so it is set as the hash value and not hashed again.
    if (u32 rc = hash.SetValue({data, len}); rc != 0) return rc;
    // Without a signature buffer the call just asks for the length, so neither the policy nor the
    // PIN is needed.
    if (pbSignature != nullptr) {
      if (u32 rc = SignDataBefore(*cnt, kKeySpecSign, hash); rc != 0) return rc;
      if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpSign); rc != 0) return rc;
    }
    return XSlotCntSignHash(cnt->slotCnt, kKeySpecSign, hash.handle(), pbSignature, pulSignLen);
  });
}

QE_API ULONG QeSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                             BYTE *pbSignature, ULONG ulSignLen) {
  return SkfRun("QeSKF_RSAVerify", [&](SkfCall &call) -> u32 {
    if (pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr || ulDataLen == 0 ||
        ulDataLen > kSignDataMax || ulSignLen == 0)
      return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = ResolveDevice(call, hDev, &dev); rc != 0) return rc;
    // The caller's data is const to it: the prefix is removed from a copy.
    u8 data[kSignDataMax];
    std::memcpy(data, pbData, ulDataLen);
    u32 len = ulDataLen;
    SlotHash hash;
    // The prefix is removed while this argument is evaluated, so data and len are already in their
    // final form when SetValue reads them below.
    if (u32 rc = hash.Init(dev->slot, SkfGetHashAlgFromSignData(data, &len)); rc != 0) return rc;
    if (u32 rc = hash.SetValue({data, len}); rc != 0) return rc;
    BlkAsymKeyTag key{};
    if (u32 rc = SkfAsymmKey2SlotAsymmKey(pRSAPubKeyBlob, kSkfFamilyRsa, 0, &key); rc != 0) return rc;
    // The caller's own public key is used in the device's slot; no container or PIN takes part.
    return XSlotVerifySignHash2(dev->slot, &key, hash.handle(), pbSignature, ulSignLen);
  });
}

QE_API ULONG QeSKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
  return SkfRun("QeSKF_ECCSignData", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    // The input must be a finished 32-byte digest, not a message. A null signature is refused, as
    // this call has no length query.
    if (pbData == nullptr || pSignature == nullptr || ulDataLen != kSm2Bytes) return SAR_INVALIDPARAMERR;
    SlotHash hash;
    if (u32 rc = hash.Init(cnt->slot, kHashSm3); rc != 0) return rc;
    if (u32 rc = hash.SetValue({pbData, kSm2Bytes}); rc != 0) return rc;
    // The policy comes before the PIN, so a refusal by the hook ends the call without a PIN check.
    if (u32 rc = SignDataBefore(*cnt, kKeySpecSign, hash); rc != 0) return rc;
    if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpSign); rc != 0) return rc;
    u8 sig[256];
    u32 sigLen = sizeof sig;
    if (u32 rc = XSlotCntSignHash(cnt->slotCnt, kKeySpecSign, hash.handle(), sig, &sigLen); rc != 0) return rc;
    // The raw signature must be r and s at 32 bytes each, 64 in all, because the conversion below
    // reads exactly that layout.
    if (sigLen != 2 * kSm2Bytes) return SAR_INVALIDPARAMERR;
    EccSignatureFromRaw(sig, pSignature);
    return 0u;
  });
}

QE_API ULONG QeSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                             ECCSIGNATUREBLOB *pSignature) {
  return SkfRun("QeSKF_ECCVerify", [&](SkfCall &call) -> u32 {
    if (pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr || ulDataLen != kSm2Bytes)
      return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = ResolveDevice(call, hDev, &dev); rc != 0) return rc;
    BlkAsymKeyTag key{};
    if (u32 rc = SkfAsymmKey2SlotAsymmKey(pECCPubKeyBlob, kSkfFamilySm2, 0, &key); rc != 0) return rc;
    SlotHash hash;
    if (u32 rc = hash.Init(dev->slot, kHashSm3); rc != 0) return rc;
    if (u32 rc = hash.SetValue({pbData, kSm2Bytes}); rc != 0) return rc;
    u8 rs[64];
    // Brings the blob's two numbers back to the 64 raw bytes that the slot layer verifies.
    RawFromEccSignature(*pSignature, rs);
    return XSlotVerifySignHash2(dev->slot, &key, hash.handle(), rs, sizeof rs);
  });
}

QE_API ULONG QeSKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                            ULONG *pulSignLen) {
  return SkfRun("QeSKF_SignData", [&](SkfCall &call) -> u32 {
    if (ulAlgId != 0x00010002 && ulAlgId != 0x00020201 && ulAlgId != 0x00010004) return SAR_INVALIDPARAMERR;
    if (pbData == nullptr || ulDataLen == 0 || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkCntInfoTag info;
    if (u32 rc = ReadCntInfo(cnt->slotCnt, &info); rc != 0) return rc;
    u32 asymAlg = 0, hashId = 0;
    if (u32 rc = SkfSignAlg2SlotAlg(ulAlgId, &asymAlg, &hashId); rc != 0) return rc;
    const bool ecc = info.sign.algorithm == kCntAlgSm2;
    // The algorithm must fit the container's signature key. An SM2 key takes 0x00020201 alone; an
    // RSA key needs a high half of 1, so 0x00010004 passes (0x00010004 >> 16 = 1) and 0x00020201
    // (2) does not.
    if (ecc ? ulAlgId != 0x00020201 : (info.sign.algorithm != kCntAlgRsa || (ulAlgId >> 16) != 1))
      return SAR_INVALIDPARAMERR;
    SlotHash hash;
    if (u32 rc = hash.Init(cnt->slot, hashId); rc != 0) return rc;
    // Here the caller passes the message itself, so it is hashed, unlike in the calls above that
    // set a finished digest.
    if (u32 rc = XSlotHashData(hash.handle(), pbData, ulDataLen, 1); rc != 0) return rc;
    u32 needed = 0;
    // With a null buffer the slot layer reports the signature length without signing.
    if (u32 rc = XSlotCntSignHash(cnt->slotCnt, kKeySpecSign, hash.handle(), nullptr, &needed); rc != 0) return rc;
    if (pbSignature == nullptr) {
      *pulSignLen = ecc ? sizeof(ECCSIGNATUREBLOB) : needed;
      return 0u;
    }
    // SM2 room is checked before the key is used. For RSA the check is left to QeGetReturnData,
    // which gets the finished signature and the caller's length.
    if (ecc && *pulSignLen < sizeof(ECCSIGNATUREBLOB)) return SAR_BUFFER_TOO_SMALL;
    if (u32 rc = SignDataBefore(*cnt, kKeySpecSign, hash); rc != 0) return rc;
    // The token writes into a buffer of its own because the raw SM2 form differs from the blob the
    // caller receives.
    std::vector<u8> sig(kSignRoom);
    u32 sigLen = kSignRoom;
    if (u32 rc = XSlotCntSignHash(cnt->slotCnt, kKeySpecSign, hash.handle(), sig.data(), &sigLen); rc != 0) return rc;
    if (!ecc) return QeGetReturnData(sig.data(), sigLen, pbSignature, pulSignLen);
    if (sigLen != 2 * kSm2Bytes) return SAR_INVALIDPARAMERR;
    EccSignatureFromRaw(sig.data(), reinterpret_cast<ECCSIGNATUREBLOB *>(pbSignature));
    *pulSignLen = sizeof(ECCSIGNATUREBLOB);
    return 0u;
  });
}

QE_API ULONG QeSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                                 ULONG ulPlainTextLen, ECCCIPHERBLOB *pCipherText) {
  return SkfRun("QeSKF_ExtECCEncrypt", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    // The device handle is only validated: the encryption itself runs on the host and does not use
    // dev.
    if (u32 rc = ResolveDevice(call, hDev, &dev); rc != 0) return rc;
    if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr || ulPlainTextLen == 0 ||
        pECCPubKeyBlob->BitLen != 8 * kSm2Bytes)
      return SAR_INVALIDPARAMERR;
    // SM2 adds 96 bytes to the plaintext: a 64-byte curve point and a 32-byte hash. Ten bytes of
    // plaintext give 106.
    std::vector<u8> out(static_cast<size_t>(ulPlainTextLen) + 96);
    u32 outLen = static_cast<u32>(out.size());
    // Coordinates sit right-aligned in their blob fields, so the last 32 bytes are taken; in a
    // 64-byte field they start at offset 32.
    const u8 *x = pECCPubKeyBlob->XCoordinate + sizeof pECCPubKeyBlob->XCoordinate - kSm2Bytes;
    const u8 *y = pECCPubKeyBlob->YCoordinate + sizeof pECCPubKeyBlob->YCoordinate - kSm2Bytes;
    if (u32 rc = QeSm2Enc(x, y, pbPlainText, ulPlainTextLen, out.data(), &outLen); rc != 0) return rc;
    if (outLen != ulPlainTextLen + 96) return SAR_INVALIDPARAMERR;
    // The blob's fixed fields take 164 bytes and the cipher follows them. There is no length
    // argument, so the caller must provide 164 + ulPlainTextLen bytes: 174 for ten bytes of
    // plaintext.
    return SlotSm2Cipher2SkfEccCipher(out.data(), outLen, pCipherText, u64{164} + ulPlainTextLen);
  });
}

}  // extern "C"
