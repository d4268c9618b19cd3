// Hash handles on a device: SM3 (with the signer's Za when a public key is given), SHA-1 and the SHA-2 family,
// hashed by the slot layer's hash contexts.
#include <cstring>
#include <string>

#include "common/crypto/qe_sm2.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// Translates an SKF algorithm number to the slot layer's hash id, for example 4 to 0x80000003.
// Numbers outside the list, such as 8, are refused and leave *hashId untouched.
u32 DigestHashId(u32 skfAlg, u32 *hashId) {
  switch (skfAlg) {
    case 1: *hashId = kHashSm3; return 0;
    case 2: *hashId = 0x80000002; return 0;
    case 4: *hashId = 0x80000003; return 0;
    case 16: *hashId = 0x80000004; return 0;
    case 32: *hashId = 0x80000005; return 0;
    default: return SAR_INVALIDPARAMERR;
  }
}

// The first data of a hash handle with a pending Za hashes the Za first.
u32 FeedZa(BlkSkfHashNodeTag &hash, bool last) {
  if (hash.zaPending == 0) return 0;
  // The last flag is set only when no data follows the Za. On failure zaPending stays set, so the
  // Za is not taken as hashed.
  if (u32 rc = XSlotHashData(hash.slotHash, hash.za, sizeof hash.za, last ? 1 : 0); rc != 0) return rc;
  hash.zaPending = 0;
  return 0;
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                              ULONG ulIDLen, HANDLE *phHash) {
  return SkfRun("QeSKF_DigestInit", [&](SkfCall &call) -> u32 {
    if (phHash == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = SkfGetDevInfoEx(SkfHandleValue(hDev), true, 0xFFFFFFFF, &dev, call.lockWord()); rc != 0) return rc;
    BlkSkfHashNodeTag node;
    if (u32 rc = DigestHashId(ulAlgID, &node.hashAlg); rc != 0) return rc;
    // Za applies only to SM3 with a public key; without the key SM3 is a plain hash, and for the
    // other algorithms the key and identity are ignored.
    if (node.hashAlg == kHashSm3 && pPubKey != nullptr) {
      // The identity is text up to its first zero byte, at most what Za's 16-bit bit length can state.
      if (pucID == nullptr || ulIDLen > qecrypto::kSm2MaxIdLen || pPubKey->BitLen != 8 * kSm2Bytes)
        return SAR_INVALIDPARAMERR;
      // The copy adds the terminator that a buffer given by length may lack, since QeSm2GetZa gets
      // the identity without a length.
      const std::string id(reinterpret_cast<const char *>(pucID), ulIDLen);
      // Coordinates are right-aligned in their fields, so the last 32 bytes are the value.
      const u8 *x = pPubKey->XCoordinate + sizeof pPubKey->XCoordinate - kSm2Bytes;
      const u8 *y = pPubKey->YCoordinate + sizeof pPubKey->YCoordinate - kSm2Bytes;
      if (u32 rc = QeSm2GetZa(id.c_str(), x, y, node.za); rc != 0) return rc;
      node.zaPending = 1;
    }
    SlotHash hash;
    // Until Keep below, the local SlotHash owns the context, so a failure to create the handle
    // releases it on return.
    if (u32 rc = hash.Init(dev->slot, node.hashAlg); rc != 0) return rc;
    node.device = dev->handle;
    node.slot = dev->slot;
    node.slotHash = hash.handle();
    u64 handle = 0;
    if (u32 rc = SkfNewHashHandle(node, &handle); rc != 0) return rc;
    // The node now holds the context; without this the destructor would release it while the new
    // handle still refers to it.
    hash.Keep();
    *phHash = SkfHandleOut(handle);
    return 0u;
  });
}

QE_API ULONG QeSKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
  return SkfRun("QeSKF_Digest", [&](SkfCall &call) -> u32 {
    if (pbData == nullptr || pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfHashNodeTag> hash;
    if (u32 rc = call.Resolve(hHash, &hash); rc != 0) return rc;
    // A null output buffer only asks for the length: nothing is hashed and the Za stays pending,
    // so the caller can repeat the call with a buffer and the same data.
    if (pbHashData != nullptr) {
      if (u32 rc = FeedZa(*hash, false); rc != 0) return rc;
      if (u32 rc = XSlotHashData(hash->slotHash, pbData, ulDataLen, 1); rc != 0) return rc;
    }
    return XSlotHashGetValue(hash->slotHash, pbHashData, pulHashLen);
  });
}

QE_API ULONG QeSKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
  return SkfRun("QeSKF_DigestUpdate", [&](SkfCall &call) -> u32 {
    if (pbData == nullptr && ulDataLen != 0) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfHashNodeTag> hash;
    if (u32 rc = call.Resolve(hHash, &hash); rc != 0) return rc;
    // The first update sends the Za ahead of its data, even when that data is empty; later updates
    // find the flag cleared.
    if (u32 rc = FeedZa(*hash, false); rc != 0) return rc;
    return XSlotHashData(hash->slotHash, pbData, ulDataLen, 0);
  });
}

QE_API ULONG QeSKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
  return SkfRun("QeSKF_DigestFinal", [&](SkfCall &call) -> u32 {
    if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfHashNodeTag> hash;
    if (u32 rc = call.Resolve(hHash, &hash); rc != 0) return rc;
    if (pHashData != nullptr) {
      // A Za still pending means no update got through, so the Za is the whole message and is sent
      // as the last block. Otherwise an empty last block closes the data already hashed.
      if (hash->zaPending != 0) {
        if (u32 rc = FeedZa(*hash, true); rc != 0) return rc;
      } else if (u32 rc = XSlotHashData(hash->slotHash, nullptr, 0, 1); rc != 0) {
        return rc;
      }
    }
    return XSlotHashGetValue(hash->slotHash, pHashData, pulHashLen);
  });
}

}  // extern "C"
