// SM2 key agreement with the container's key: the initiator in two steps (its temporary key, then the agreed
// session key), the responder in one. The token runs the key exchange.
#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/skf/skf_session_keys.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// Runs SM2 key agreement through the token and gives the caller handles, not key bytes. The
// initiator's first call obtains a temporary public key and stores the token's agreement
// reference, the algorithm and the container's identity in a node behind an agreement handle. Its
// second call resolves that handle and combines the stored reference with the peer's two public
// keys into a session key. The responder has both sides' inputs at once, so one call yields its
// temporary key and the session key. No state is kept here between calls; it lives in the handle
// nodes.
constexpr u32 kIdMax = 32;

// Accepts lengths 1 to 32, both included: a 16-byte ID passes, 0 and 33 are refused. The bytes
// themselves are not looked at, and no terminator is expected.
bool IdOk(const BYTE *id, ULONG len) { return id != nullptr && len >= 1 && len <= kIdMax; }

// Used for incoming public keys only; keys going out take the opposite conversion,
// SlotAsymmKey2SkfAsymmKey. Callers test the blob for null first.
u32 Sm2Key(const ECCPUBLICKEYBLOB *blob, BlkAsymKeyTag *key) {
  return SkfAsymmKey2SlotAsymmKey(blob, kSkfFamilySm2, 0, key);
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                                HANDLE *phAgreementHandle) {
  return SkfRun("QeSKF_GenerateAgreementDataWithECC", [&](SkfCall &call) -> u32 {
    // Tested before any handle is resolved, so a refused argument costs no token work and leaves
    // both outputs untouched.
    if (phAgreementHandle == nullptr || pTempECCPubKeyBlob == nullptr || !IdOk(pbID, ulIDLen))
      return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    // The node stays local until SkfNewAgreeHandle; an early return before that registers no
    // handle.
    BlkSkfAgreeNodeTag node;
    // The algorithm is translated before the token is asked for a temporary key, so an unknown one
    // ends the call early. Both results are kept in the node because the second step takes no
    // algorithm parameter.
    if (u32 rc = SkfAlg2SlotAlg(ulAlgId, &node.symmAlg, &node.cipherMode); rc != 0) return rc;
    BlkAsymKeyTag temp{};
    if (u32 rc = XSlotSm2KeyAgreeGenData(cnt->slotCnt, 1, node.symmAlg, node.cipherMode, pbID, ulIDLen, &temp,
                                         &node.slotAgreement);
        rc != 0)
      return rc;
    // Converted before the handle is made, so a failed conversion leaves no handle behind. If
    // making the handle fails afterwards, the blob is already filled: callers must go by the
    // return code, not by the blob.
    if (u32 rc = SlotAsymmKey2SkfAsymmKey(&temp, kSkfFamilySm2, 0, pTempECCPubKeyBlob); rc != 0) return rc;
    // QeSKF_GenerateKeyWithECC receives only the agreement handle, so whatever the session key's
    // node needs from the container is copied here.
    node.device = cnt->device;
    node.application = cnt->application;
    node.container = cnt->handle;
    node.slot = cnt->slot;
    u64 handle = 0;
    if (u32 rc = SkfNewAgreeHandle(node, &handle); rc != 0) return rc;
    *phAgreementHandle = SkfHandleOut(handle);
    return 0u;
  });
}

// Second step of the initiator: the agreement node supplies the token's reference, the algorithm
// and the container's identity, the caller supplies the peer's permanent and temporary public
// keys.
QE_API ULONG QeSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                      ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                      HANDLE *phKeyHandle) {
  return SkfRun("QeSKF_GenerateKeyWithECC", [&](SkfCall &call) -> u32 {
    if (phKeyHandle == nullptr || pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || !IdOk(pbID, ulIDLen))
      return SAR_INVALIDPARAMERR;
    // The shared pointer holds the agreement node until the lambda returns, so the node stays
    // valid through the token call and the copies below.
    std::shared_ptr<BlkSkfAgreeNodeTag> agreement;
    if (u32 rc = call.Resolve(hAgreementHandle, &agreement); rc != 0) return rc;
    BlkAsymKeyTag peer{}, peerTemp{};
    // Both peer keys are converted before the token call, so a blob that does not convert ends the
    // step before the agreement is used.
    if (u32 rc = Sm2Key(pECCPubKeyBlob, &peer); rc != 0) return rc;
    if (u32 rc = Sm2Key(pTempECCPubKeyBlob, &peerTemp); rc != 0) return rc;
    BlkSkfKeyNodeTag node;
    if (u32 rc = XSlotSm2KeyAgreeGenKey(agreement->slotAgreement, pbID, ulIDLen, &peer, &peerTemp, &node.slotKey);
        rc != 0)
      return rc;
    node.device = agreement->device;
    node.application = agreement->application;
    node.container = agreement->container;
    node.slot = agreement->slot;
    // The session key gets the algorithm and mode chosen in the first step; this call has no way
    // to name others.
    node.symmAlg = agreement->symmAlg;
    node.cipherMode = agreement->cipherMode;
    // Registering is the last step and no output remains to be filled, so the caller's pointer can
    // be passed straight on. The responder below cannot do this.
    return RegisterKey(node, phKeyHandle);
  });
}

QE_API ULONG QeSKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                      ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                                      ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                                      ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                                      BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle) {
  return SkfRun("QeSKF_GenerateAgreementDataAndKeyWithECC", [&](SkfCall &call) -> u32 {
    // The null tests stand before the BitLen reads and must stay there, since || stops at the
    // first true term. Both sponsor keys must state 256 bits, and each of the two IDs must have 1
    // to 32 bytes.
    if (pSponsorECCPubKeyBlob == nullptr || pSponsorECCPubKeyBlob->BitLen != 256 ||
        pSponsorTempECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob->BitLen != 256 || phKeyHandle == nullptr ||
        pTempECCPubKeyBlob == nullptr || !IdOk(pbSponsorID, ulSponsorIDLen) || !IdOk(pbID, ulIDLen))
      return SAR_INVALIDPARAMERR;
    BlkSkfKeyNodeTag node;
    if (u32 rc = SkfAlg2SlotAlg(ulAlgId, &node.symmAlg, &node.cipherMode); rc != 0) return rc;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkAsymKeyTag sponsor{}, sponsorTemp{}, temp{};
    if (u32 rc = Sm2Key(pSponsorECCPubKeyBlob, &sponsor); rc != 0) return rc;
    if (u32 rc = Sm2Key(pSponsorTempECCPubKeyBlob, &sponsorTemp); rc != 0) return rc;
    // The sponsor's ID goes before the caller's own, the reverse of this function's parameter
    // order. Both pairs have the same types, so swapping them would still compile.
    if (u32 rc = XSlotSm2KeyAgreeGenDataAndKey(cnt->slotCnt, 1, node.symmAlg, node.cipherMode, pbSponsorID,
                                               ulSponsorIDLen, pbID, ulIDLen, &sponsor, &sponsorTemp, &temp,
                                               &node.slotKey);
        rc != 0)
      return rc;
    // Only the four identity fields are taken over. Assigning the whole node would overwrite the
    // algorithm, mode and slotKey already set above.
    const BlkSkfKeyNodeTag made = KeyOfContainer(*cnt);
    node.device = made.device;
    node.application = made.application;
    node.container = made.container;
    node.slot = made.slot;
    // A local handle is used because the temporary key is still to be converted; the caller's
    // pointer is written only once both steps have succeeded.
    HANDLE key = nullptr;
    if (u32 rc = RegisterKey(node, &key); rc != 0) return rc;
    if (u32 rc = SlotAsymmKey2SkfAsymmKey(&temp, kSkfFamilySm2, 0, pTempECCPubKeyBlob); rc != 0) {
      // The key is already registered and the caller has not seen its handle, so it has to be
      // closed here or nobody could close it.
      SkfCloseHandle(SkfHandleValue(key));
      return rc;
    }
    *phKeyHandle = key;
    return 0u;
  });
}

}  // extern "C"
