// Session keys: made by the token and wrapped for a peer, imported wrapped or plain, drawn in the library, found
// on the token, and wrapped again for a peer from the library's own copy.
#include <cstring>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/shared/slot_key_records.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_session_keys.h"
#include "slot/xslot/xslot.h"
#include "token/common/token_records.h"

namespace qe::skf {

// Returns 0 when the token information cannot be read. Callers compare with 1, so an unreadable
// token is handled like any type other than 1.
u32 SkfTokenType(u32 slot) {
  BlkTokenInfoTag info{};
  // Size and version tell the slot layer which layout of the record is supplied, so both are set
  // before the call.
  info.size = kTokenInfoSizeV2;
  info.version = 2;
  if (XSlotGetTokenInfo(slot, &info) != 0) return 0;
  return info.tokenType;
}

// Goes from the SKF algorithm to the library's own and reads the key length in bytes from the
// cipher's description. The block length comes with it and is dropped.
u32 SessionKeyLength(u32 skfAlg, u32 *keyLen) {
  u32 qeAlg = 0, block = 0;
  if (u32 rc = SkfAlg2QeAlg(skfAlg, &qeAlg, nullptr); rc != 0) return rc;
  if (QeSymmGetInfo(qeAlg, &block, keyLen) != 0) return SAR_NOTSUPPORTYETERR;
  return 0;
}

// Builds the import record from a zeroed one, so fields not set here stay 0. Two methods are used
// in this layer: 1 with key spec 0 for a plain key, and 2 with the exchange key spec for a wrapped
// one.
BlkSKeyImportInfoTag ImportInfo(u32 method, u32 keySpec, u32 slotAlg, u32 slotMode) {
  BlkSKeyImportInfoTag info{};
  info.recordLen = kSKeyImportInfoMax;
  info.method = method;
  info.keySpec = keySpec;
  info.algorithm = slotAlg;
  info.usage = slotMode;
  return info;
}

// The key bytes go to the slot layer as they are, under method 1. The new slot key is handed to
// the caller, who has to pass it on to RegisterKey or destroy it.
u32 ImportPlainKey(u32 handle, u32 slotAlg, u32 slotMode, std::span<const u8> key, u64 *slotKey) {
  const BlkSKeyImportInfoTag info = ImportInfo(1, 0, slotAlg, slotMode);
  return XSlotSKeyImport(handle, &info, key.data(), static_cast<u32>(key.size()), slotKey);
}

// Last step of each operation that yields a key handle. It takes over node.slotKey in every case,
// so a caller must not destroy that key afterwards, whether registration worked or not. *handle is
// written only on success.
u32 RegisterKey(BlkSkfKeyNodeTag &node, HANDLE *handle) {
  u64 h = 0;
  // The registry keeps its own copy; the slot key now belongs to it (or goes, when it cannot be registered).
  const u32 rc = SkfNewKeyHandle(node, &h);
  // A slot key of 0 means that the record has none on the token, as with a key drawn in the
  // library, so there is nothing to destroy.
  if (rc != 0 && node.slotKey != 0) XSlotSKeyDestroy(node.slotKey);
  node.slotKey = 0;
  if (rc != 0) return rc;
  *handle = SkfHandleOut(h);
  return 0;
}

// Copies the place a key belongs to from its container: device, application, the container's own
// handle and the slot. Algorithm, mode, length and key are left for the caller to fill in.
BlkSkfKeyNodeTag KeyOfContainer(const BlkSkfCntNodeTag &cnt) {
  BlkSkfKeyNodeTag node;
  node.device = cnt.device;
  node.application = cnt.application;
  node.container = cnt.handle;
  node.slot = cnt.slot;
  return node;
}

namespace {

// The common start of taking a session key under the container's exchange key: the container must be readable,
// the algorithm known, and the import hook (when one is installed) must agree.
u32 StartExchangeKey(const BlkSkfCntNodeTag &cnt, ULONG algId, BlkSkfKeyNodeTag *node, BlkSKeyImportInfoTag *info) {
  // Only the success of this read matters; the information itself is not used afterwards.
  BlkCntInfoTag cntInfo;
  if (u32 rc = ReadCntInfo(cnt.slotCnt, &cntInfo); rc != 0) return rc;
  *node = KeyOfContainer(cnt);
  if (u32 rc = SkfAlg2SlotAlg(algId, &node->symmAlg, &node->cipherMode); rc != 0) return rc;
  *info = ImportInfo(2, kKeySpecExchange, node->symmAlg, node->cipherMode);
  // The hook runs once the import record is complete and before any key is unwrapped or looked up.
  // A nonzero result ends the operation with that code.
  if (PFN_SkfImportBefore before = SkfHooks().ImportSessionKeyBefore; before != nullptr) {
    if (u32 rc = before(cnt.slot, cnt.slotApp, cnt.slotCnt, info); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

}  // namespace qe::skf

using namespace qe::skf;

namespace {

constexpr u32 kOpDecrypt = 2;

// A slot session key destroyed with the scope unless it was handed to a record.
class ScopedSlotKey {
 public:
  // Covers the steps between creating a slot key and registering it, where an early return would
  // otherwise leave the key on the token. Setting key to 0 gives up ownership.
  ~ScopedSlotKey() {
    if (key != 0) XSlotSKeyDestroy(key);
  }
  u64 key = 0;
};

}  // namespace

extern "C" {

// The token makes the key and returns it wrapped for the RSA peer in pbData, while a handle to the
// same key goes to the caller. There is no size query here: a null buffer is refused, and the
// buffer must hold a whole modulus, 256 bytes for a 2048-bit key.
QE_API ULONG QeSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                       ULONG *pulDataLen, HANDLE *phSessionKey) {
  return SkfRun("QeSKF_RSAExportSessionKey", [&](SkfCall &call) -> u32 {
    if (pPubKey == nullptr || pbData == nullptr || pulDataLen == nullptr || phSessionKey == nullptr ||
        *pulDataLen < pPubKey->BitLen / 8)
      return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkSkfKeyNodeTag node = KeyOfContainer(*cnt);
    if (u32 rc = SkfAlg2SlotAlg(ulAlgId, &node.symmAlg, &node.cipherMode); rc != 0) return rc;
    BlkAsymKeyTag peer{};
    if (u32 rc = SkfAsymmKey2SlotAsymmKey(pPubKey, kSkfFamilyRsa, 0, &peer); rc != 0) return rc;
    if (u32 rc = XSlotSKeyCreate(cnt->slotCnt, node.symmAlg, node.cipherMode, &peer, pbData, pulDataLen, &node.slotKey);
        rc != 0)
      return rc;
    u32 keyLen = 0;
    // A length that cannot be found does not fail the operation, since the token has already made
    // and wrapped the key; the record then keeps its initial length.
    if (SessionKeyLength(ulAlgId, &keyLen) == 0) node.keyLen = keyLen;
    return RegisterKey(node, phSessionKey);
  });
}

// Works as the RSA form does, but the token's SM2 cipher text has to be converted into the SKF
// structure. That adds a step that can fail after the key exists on the token.
QE_API ULONG QeSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                       ECCCIPHERBLOB *pData, HANDLE *phSessionKey) {
  return SkfRun("QeSKF_ECCExportSessionKey", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkSkfKeyNodeTag node = KeyOfContainer(*cnt);
    // The length is needed up front, unlike in the RSA form, because the cipher buffer is sized
    // from it: a 16-byte key gives a buffer of 181 bytes.
    if (u32 rc = SessionKeyLength(ulAlgId, &node.keyLen); rc != 0) return rc;
    if (u32 rc = SkfAlg2SlotAlg(ulAlgId, &node.symmAlg, &node.cipherMode); rc != 0) return rc;
    if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
    BlkAsymKeyTag peer{};
    if (u32 rc = SkfAsymmKey2SlotAsymmKey(pPubKey, kSkfFamilySm2, 0, &peer); rc != 0) return rc;
    std::vector<u8> cipher(node.keyLen + 165);
    u32 cipherLen = static_cast<u32>(cipher.size());
    if (u32 rc = XSlotSKeyCreate(cnt->slotCnt, node.symmAlg, node.cipherMode, &peer, cipher.data(), &cipherLen,
                                 &node.slotKey);
        rc != 0)
      return rc;
    // From here until the conversion has succeeded, the guard owns the slot key and destroys it on
    // an early return.
    ScopedSlotKey made{node.slotKey};
    if (u32 rc = SlotSm2Cipher2SkfEccCipher(cipher.data(), cipherLen, pData, u64{164} + node.keyLen); rc != 0) return rc;
    // Ownership must leave the guard before RegisterKey runs. RegisterKey destroys the key itself
    // when registration fails, and on success the registry holds it, so a guard still armed would
    // destroy it a second time or under a live handle.
    made.key = 0;
    return RegisterKey(node, phSessionKey);
  });
}

// Resolves the container, prepares the import record, lets the unwrap hook turn the caller's data
// into the form the slot layer takes, and imports that under the exchange key.
QE_API ULONG QeSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                                    HANDLE *phKey) {
  return SkfRun("QeSKF_ImportSessionKey", [&](SkfCall &call) -> u32 {
    if (pbWrapedData == nullptr || ulWrapedLen == 0 || phKey == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkSkfKeyNodeTag node;
    BlkSKeyImportInfoTag info;
    if (u32 rc = StartExchangeKey(*cnt, ulAlgId, &node, &info); rc != 0) return rc;
    // The format of the wrapped data is known to this hook alone. Without one the import ends with
    // QE_ERR_INVALID_DATA, which SkfMapResult turns into SAR_INDATAERR.
    PFN_SkfWrappedDataToEncSKey unwrap = SkfHooks().WrappedDataToEncSKey;
    if (unwrap == nullptr) return QE_ERR_INVALID_DATA;
    u8 *data = nullptr;
    u32 dataLen = 0;
    if (u32 rc = unwrap(cnt->slot, cnt->slotApp, cnt->slotCnt, &info, pbWrapedData, ulWrapedLen, &data, &dataLen);
        rc != 0)
      return rc;
    // Wipes and frees the hook's block on every return below this point. It is declared after the
    // hook's result is checked, so that it sees the final pointer and length.
    struct FreeData {
      u8 *&p;
      u32 n;
      ~FreeData() {
        if (p != nullptr) QeMemSafeClear(p, n);
        void *block = p;
        QeMemFree(&block);
      }
    } freeData{data, dataLen};
    if (info.method == 2 && SkfTokenType(cnt->slot) == 1) {
      // The Fat token imports plain keys only: the exchange key opens the wrapped key on the token first.
      if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpDecrypt); rc != 0) return rc;
      u8 key[256];
      u32 keyLen = sizeof key;
      u32 rc = XSlotCntDec(cnt->slotCnt, kKeySpecExchange, 1, data, dataLen, key, &keyLen);
      // The decryption buffer is larger than some key fields may be, so the length is checked
      // against the record before the copy.
      if (rc == 0 && keyLen > sizeof node.key) rc = SAR_INVALIDPARAMERR;
      if (rc == 0) {
        node.keyLen = keyLen;
        std::memcpy(node.key, key, keyLen);
      }
      // The wipe comes before the result is examined, so the plain key leaves the stack on failure
      // as well.
      QeMemSafeClear(key, sizeof key);
      if (rc != 0) return rc;
    }
    if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, kOpDecrypt); rc != 0) return rc;
    if (u32 rc = XSlotSKeyImport(cnt->slotCnt, &info, data, dataLen, &node.slotKey); rc != 0) return rc;
    // Algorithm and mode are taken back from the import record, which both hooks were given by
    // address, so that the key record matches what was imported.
    node.symmAlg = info.algorithm;
    node.cipherMode = info.usage;
    return RegisterKey(node, phKey);
  });
}

// Registers a plain key supplied by the caller under a device, so the record has no application or
// container. The value is kept in the record and also imported to the slot when the token accepts
// it.
QE_API ULONG QeSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
  return SkfRun("QeSKF_SetSymmKey", [&](SkfCall &call) -> u32 {
    if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = SkfGetDevInfoEx(SkfHandleValue(hDev), true, 0xFFFFFFFF, &dev, call.lockWord()); rc != 0) return rc;
    BlkSkfKeyNodeTag node;
    node.device = dev->handle;
    node.slot = dev->slot;
    if (u32 rc = SessionKeyLength(ulAlgID, &node.keyLen); rc != 0) return rc;
    if (u32 rc = SkfAlg2SlotAlg(ulAlgID, &node.symmAlg, &node.cipherMode); rc != 0) return rc;
    if (node.keyLen > sizeof node.key) return SAR_INVALIDPARAMERR;
    // The interface carries no length for pbKey: the caller must supply as many bytes as the
    // algorithm's key has. The check above keeps the copy inside the record.
    std::memcpy(node.key, pbKey, node.keyLen);
    // Host ECB needs all three conditions: the configured algorithm, token type 1 and cipher mode
    // 0. The algorithm is compared first, so the token is asked for its type only when it matches.
    // The configuration then decides whether the flag is set.
    const bool hostEcb = ulAlgID == g_blkSkfCfg.hostEcbAlgId && SkfTokenType(dev->slot) == 1 && node.cipherMode == 0;
    node.hostEcb = hostEcb ? g_blkSkfCfg.hostEcbEnabled : 0;
    if (u32 rc = ImportPlainKey(dev->slot, node.symmAlg, node.cipherMode, {node.key, node.keyLen}, &node.slotKey);
        rc != 0) {
      // A GM token holds session keys inside containers only. A device key in ECB mode still encrypts, on the
      // host: that is how a standard client makes its device-authentication cryptogram.
      if (SkfTokenType(dev->slot) == 1 || node.cipherMode != 0) return rc;
      // The failed import is accepted here. Clearing the slot key keeps RegisterKey from
      // destroying anything, and the value in node.key is what the host encryption works with.
      node.slotKey = 0;
      node.hostEcb = 1;
    }
    return RegisterKey(node, phKey);
  });
}

// Draws the key with the library's random generator and makes no key on the token. The value lives
// in the record alone, from where the two export-by-handle operations can wrap it for a peer.
QE_API ULONG QeSKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey) {
  return SkfRun("QeSKF_Ex_GenerateKey", [&](SkfCall &call) -> u32 {
    if (phKey == nullptr) return SAR_INVALIDPARAMERR;
    // Only a container handle: any other kind is refused, never read as a container record.
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkSkfKeyNodeTag node = KeyOfContainer(*cnt);
    if (u32 rc = SessionKeyLength(ulAlgId, &node.keyLen); rc != 0) return rc;
    if (u32 rc = SkfAlg2SlotAlg(ulAlgId, &node.symmAlg, &node.cipherMode); rc != 0) return rc;
    // Checked before the draw, because QeGetRand writes straight into the record.
    if (node.keyLen > sizeof node.key) return SAR_INVALIDPARAMERR;
    if (u32 rc = QeGetRand(node.key, node.keyLen); rc != 0) return rc;
    return RegisterKey(node, phKey);
  });
}

// Runs in two steps. The first, under SkfRun, checks the arguments and copies the key and its
// device handle out of the record; the second encrypts that copy for the peer.
QE_API ULONG QeSKF_Ex_ECCExportSessionKeyByHandle(HANDLE hKey, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pData) {
  u64 device = 0;
  u8 key[32];
  u32 keyLen = 0;
  u32 rc = SkfRun("QeSKF_Ex_ECCExportSessionKeyByHandle", [&](SkfCall &call) -> u32 {
    if (pPubKey == nullptr || pData == nullptr || pPubKey->BitLen != 256) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> node;
    if (u32 r = call.Resolve(hKey, &node); r != 0) return r;
    if (node->keyLen == 0) return SAR_NOTSUPPORTYETERR;
    // These go into the outer variables because the record pointer ends with this call, while the
    // encryption needs the values after it.
    device = node->device;
    keyLen = node->keyLen;
    std::memcpy(key, node->key, keyLen);
    return 0u;
  });
  // The encryption runs in its own call on the key's device, after this call's lock was given back.
  if (rc == 0) rc = QeSKF_ExtECCEncrypt(SkfHandleOut(device), pPubKey, key, keyLen, pData);
  // Runs whether the export succeeded or not, so the copied key does not stay on the stack.
  QeMemSafeClear(key, sizeof key);
  return rc;
}

// Wraps the library's copy of a key on the host: PKCS#1 type 2 padding, then the RSA public
// operation. Other modulus sizes than 1024 and 2048 bits are refused, which keeps the padded block
// within its 256 bytes.
QE_API ULONG QeSKF_Ex_RSAExportSessionKeyByHandle(HANDLE hKey, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                                  ULONG *pulDataLen) {
  return SkfRun("QeSKF_Ex_RSAExportSessionKeyByHandle", [&](SkfCall &call) -> u32 {
    if (pPubKey == nullptr || (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048) || pulDataLen == nullptr)
      return SAR_INVALIDPARAMERR;
    const u32 modLen = pPubKey->BitLen / 8;
    // A null buffer asks for the size only: 128 for a 1024-bit key, 256 for a 2048-bit one. The
    // answer comes before the handle is resolved, so it says nothing about whether the handle is
    // valid.
    if (pbData == nullptr) {
      *pulDataLen = modLen;
      return 0u;
    }
    if (*pulDataLen < modLen) return SAR_BUFFER_TOO_SMALL;
    std::shared_ptr<BlkSkfKeyNodeTag> node;
    if (u32 rc = call.Resolve(hKey, &node); rc != 0) return rc;
    // A key without a value in the library is refused as by the SM2 form, never wrapped as an empty message.
    if (node->keyLen == 0) return SAR_NOTSUPPORTYETERR;
    BlkAsymKeyTag peer{};
    if (u32 rc = SkfAsymmKey2SlotAsymmKey(pPubKey, kSkfFamilyRsa, 0, &peer); rc != 0) return rc;
    u8 block[256];
    u32 blockLen = modLen;
    // The padding fills the block to the modulus length. For a 16-byte key and a 128-byte modulus,
    // 3 bytes are fixed markers and 109 are random filler.
    u32 rc = QePadding(node->key, node->keyLen, PADDING_PKCS1_TYPE2, modLen, block, &blockLen);
    if (rc == 0)
      rc = QeRsaEnc(static_cast<u16>(modLen), peer.body.rsa.n, peer.body.rsa.e, peer.body.rsa.eLen, block, pbData);
    // The padded block holds the key in plain form, so it is wiped before either result is
    // returned.
    QeMemSafeClear(block, sizeof block);
    if (rc != 0) return rc;
    *pulDataLen = modLen;
    return 0u;
  });
}

// Gives a handle to a session key the token already holds. The import record from
// StartExchangeKey, with the exchange key spec, algorithm and mode, serves as the search
// criterion, and no key value is read into the library.
QE_API ULONG QeSKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey) {
  if (phKey == nullptr) return SAR_INVALIDPARAMERR;
  return SkfRun("QeSKF_Ex_GetSessionKey", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkSkfKeyNodeTag node;
    BlkSKeyImportInfoTag info;
    if (u32 rc = StartExchangeKey(*cnt, ulAlgId, &node, &info); rc != 0) return rc;
    if (u32 rc = XSlotSKeyFind(cnt->slotCnt, &info, &node.slotKey); rc != 0) return rc;
    return RegisterKey(node, phKey);
  });
}

}  // extern "C"
