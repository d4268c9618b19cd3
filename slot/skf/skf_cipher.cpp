// Session-key encryption, decryption and MACs. The work runs in the token's session-key operation of the key,
// except ECB encryption with a key marked for the host (SKF_SetSymmKey on a Fat token), which runs here.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "token/shared/slot_key_records.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_session_keys.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// Encrypts, decrypts and MACs data under a session key, either in one call or through init, update
// and final. Init records the padding choice in the key's node and empties its held bytes, then
// starts a slot operation unless HostEcb keeps the encryption on the host. On the host path the
// node carries an incomplete block from one update to the next and the final pads it; otherwise
// the calls go to the operation behind slotKey. MacInit starts its operation on that same slotKey
// and returns a separate handle for the MAC calls.
constexpr u32 kModeEcb = 0, kModeMac = 4;
constexpr u32 kMacRoom = 256;

// A zero block size is refused here because callers divide by the result and take remainders with
// it.
u32 BlockSizeOf(const BlkSkfKeyNodeTag &key, u32 *block) {
  u32 qeAlg = 0, keyLen = 0;
  if (u32 rc = SlotAlg2QeAlg(key.symmAlg, &qeAlg); rc != 0) return rc;
  if (QeSymmGetInfo(qeAlg, block, &keyLen) != 0 || *block == 0) return SAR_NOTSUPPORTYETERR;
  return 0;
}

// Both conditions are needed: a key marked for the host but set to another mode still goes to the
// slot operation.
bool HostEcb(const BlkSkfKeyNodeTag &key) { return key.hostEcb == 1 && key.cipherMode == kModeEcb; }

u32 StartOperation(const BlkSkfKeyNodeTag &key, u32 direction, u32 mode, u32 padding, const BLOCKCIPHERPARAM &param) {
  // The IV field of the standard holds 32 bytes: a longer length would read past it.
  if (param.IVLen > sizeof param.IV) return SAR_INVALIDPARAMERR;
  // The zero start leaves the IV bytes beyond ivLen at zero, so a short IV carries no stack
  // contents along.
  BlkSKeyOpParamTag op{};
  op.algorithm = key.symmAlg;
  op.direction = direction;
  op.mode = mode;
  op.padding = padding;
  op.ivLen = param.IVLen;
  std::memcpy(op.iv, param.IV, param.IVLen);
  return XSlotSKeyOperationInit(key.slotKey, &op);
}

// Direction is 1 for encryption and 0 for decryption. The padding and cipher mode come from
// different places: padding from this call's parameter, mode from the key's node.
u32 Init(const char *name, HANDLE hKey, const BLOCKCIPHERPARAM &param, u32 direction) {
  return SkfRun(name, [&](SkfCall &call) -> u32 {
    if (param.PaddingType > 1) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    key->padding = param.PaddingType != 0 ? 1 : 0;
    // Bytes left over from an unfinished host encryption are forgotten, so they cannot lead the
    // new message.
    key->heldLen = 0;
    // Host encryption needs no slot operation, so it returns before the slotKey test and works for
    // a key without one. Decryption with the same key goes on and does need it.
    if (direction == 1 && HostEcb(*key)) return 0u;
    if (key->slotKey == 0) return SAR_NOTSUPPORTYETERR;
    return StartOperation(*key, direction, key->cipherMode, key->padding, param);
  });
}

// ECB encryption of whole blocks on the host under the record's key.
u32 HostEncryptBlocks(const BlkSkfKeyNodeTag &key, const u8 *in, u32 len, u8 *out) {
  // Callers pass a zero length when the data holds no further whole block; that counts as success
  // and leaves the output untouched.
  if (len == 0) return 0;
  u32 qeAlg = 0;
  if (u32 rc = SlotAlg2QeAlg(key.symmAlg, &qeAlg); rc != 0) return rc;
  u32 outLen = len;
  return QeSymmEncEcb(qeAlg, key.key, in, len, out, &outLen);
}

// The last block with PKCS#5 padding (B bytes of value B when r is 0).
u32 HostEncryptPadded(const BlkSkfKeyNodeTag &key, const u8 *rest, u32 r, u32 block, u8 *out) {
  // The buffer limits the block size to 32 bytes. With a 16-byte block and r = 5, eleven bytes of
  // value 11 follow the data, and exactly one block is encrypted.
  u8 padded[32];
  u32 paddedLen = sizeof padded;
  if (u32 rc = QePadding(rest, r, PADDING_PKCS5, block, padded, &paddedLen); rc != 0) return rc;
  const u32 rc = HostEncryptBlocks(key, padded, block, out);
  // The padded block holds plaintext, so it is wiped whether or not the encryption succeeded.
  QeMemSafeClear(padded, sizeof padded);
  return rc;
}

// One slot operation over all the data: update into the output, then final behind it. The final runs into a
// block of its own (a family may refuse less room than a block even when nothing is left) and is copied into
// the rest of the caller's room.
u32 SlotWhole(const BlkSkfKeyNodeTag &key, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  // The length goes in as the caller's room and comes back as the bytes written, which is where
  // the final output starts.
  u32 first = *outLen;
  if (u32 rc = XSlotSKeyOperationUpdate(key.slotKey, in, inLen, out, &first); rc != 0) return rc;
  // This test keeps the unsigned subtraction below from wrapping round to a huge amount of room.
  if (first > *outLen) return SAR_FAIL;
  u8 last[64];
  u32 lastLen = sizeof last;
  u32 rc = XSlotSKeyOperationFinal(key.slotKey, last, &lastLen);
  // With room for 48 bytes and 32 written by the update, the final may add at most 16. If it has
  // more, outLen keeps the caller's value although the update's output is already in the buffer.
  if (rc == 0 && lastLen > *outLen - first) rc = SAR_BUFFER_TOO_SMALL;
  if (rc == 0) {
    std::memcpy(out + first, last, lastLen);
    *outLen = first + lastLen;
  }
  QeMemSafeClear(last, sizeof last);
  return rc;
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return Init("QeSKF_EncryptInit", hKey, EncryptParam, 1);
}

QE_API ULONG QeSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return Init("QeSKF_DecryptInit", hKey, DecryptParam, 0);
}

QE_API ULONG QeSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return SkfRun("QeSKF_Encrypt", [&](SkfCall &call) -> u32 {
    if (pbData == nullptr || pulEncryptedLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    u32 block = 0;
    if (u32 rc = BlockSizeOf(*key, &block); rc != 0) return rc;
    // The length is rounded up to whole blocks in 64 bits, so lengths near the 32-bit limit do not
    // wrap. With a block of 16, 20 bytes need 32; 32 bytes need 32 without padding and 48 with it,
    // since a full padding block is added.
    const u64 whole = (u64{ulDataLen} + block - 1) / block * block;
    const u64 needed = whole + ((key->padding != 0 && ulDataLen % block == 0) ? block : 0);
    if (needed > 0xFFFFFFFFu) return SAR_INVALIDPARAMERR;
    if (pbEncryptedData == nullptr) {
      *pulEncryptedLen = static_cast<u32>(needed);
      return 0u;
    }
    if (*pulEncryptedLen < needed) return SAR_BUFFER_TOO_SMALL;
    if (!HostEcb(*key)) return SlotWhole(*key, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    const u32 r = ulDataLen % block;
    // Without padding an incomplete block cannot be encrypted on the host. A size query has
    // already returned by then, so it still answers the rounded-up length for such data.
    if (key->padding == 0 && r != 0) return SAR_INVALIDPARAMERR;
    const u32 body = ulDataLen - r;
    if (u32 rc = HostEncryptBlocks(*key, pbData, body, pbEncryptedData); rc != 0) return rc;
    u32 written = body;
    if (key->padding != 0) {
      // The tail is encrypted even when r is 0, which gives the extra block counted in needed.
      if (u32 rc = HostEncryptPadded(*key, pbData + body, r, block, pbEncryptedData + body); rc != 0) return rc;
      written += block;
    }
    *pulEncryptedLen = written;
    return 0u;
  });
}

QE_API ULONG QeSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                                 ULONG *pulEncryptedLen) {
  return SkfRun("QeSKF_EncryptUpdate", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    if (!HostEcb(*key)) {
      return XSlotSKeyOperationUpdate(key->slotKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    }
    if (pbData == nullptr || pulEncryptedLen == nullptr) return SAR_INVALIDPARAMERR;
    u32 block = 0;
    if (u32 rc = BlockSizeOf(*key, &block); rc != 0) return rc;
    // Only whole blocks come out, counted over held and new bytes together. With a block of 16, 5
    // held and 30 new bytes make 35, so 32 are written and 3 stay held.
    const u64 needed = (u64{key->heldLen} + ulDataLen) / block * block;
    if (pbEncryptedData == nullptr) {
      *pulEncryptedLen = static_cast<u32>(needed);
      return 0u;
    }
    // Neither the size query nor this refusal consumes data, so the caller can repeat the update
    // with the same bytes and a larger buffer.
    if (*pulEncryptedLen < needed) {
      *pulEncryptedLen = static_cast<u32>(needed);
      return SAR_BUFFER_TOO_SMALL;
    }
    // The held block is filled first: with 5 held and a block of 16, up to 11 bytes are taken.
    // Between successful updates heldLen stays below the block size.
    const u32 take = std::min<u32>(ulDataLen, block - key->heldLen);
    std::memcpy(key->held + key->heldLen, pbData, take);
    key->heldLen += take;
    if (key->heldLen < block) {
      *pulEncryptedLen = 0;
      return 0u;
    }
    // The completed held block comes before the new whole blocks in the message, so its output
    // goes first. In the example above, 19 bytes remain after it: 16 are encrypted directly and 3
    // are kept.
    if (u32 rc = HostEncryptBlocks(*key, key->held, block, pbEncryptedData); rc != 0) return rc;
    const u32 rest = ulDataLen - take, body = rest - rest % block;
    if (u32 rc = HostEncryptBlocks(*key, pbData + take, body, pbEncryptedData + block); rc != 0) return rc;
    // The old plaintext is wiped before the new tail is copied in; wiping afterwards would destroy
    // the tail.
    QeMemSafeClear(key->held, sizeof key->held);
    key->heldLen = rest % block;
    std::memcpy(key->held, pbData + take + body, key->heldLen);
    *pulEncryptedLen = block + body;
    return 0u;
  });
}

QE_API ULONG QeSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return SkfRun("QeSKF_EncryptFinal", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    if (!HostEcb(*key)) return XSlotSKeyOperationFinal(key->slotKey, pbEncryptedData, pulEncryptedDataLen);
    if (pulEncryptedDataLen == nullptr) return SAR_INDATALENERR;
    u32 block = 0;
    if (u32 rc = BlockSizeOf(*key, &block); rc != 0) return rc;
    if (key->padding == 0) {
      // Unpadded data must end on a block boundary. As the updates have already written their
      // whole blocks, success reports zero bytes, even when the output pointer is null.
      if (key->heldLen % block != 0) return SAR_INDATALENERR;
      *pulEncryptedDataLen = 0;
      key->heldLen = 0;
      return 0u;
    }
    // Asking for the size leaves the held bytes in place for the real final call.
    if (pbEncryptedData == nullptr) {
      *pulEncryptedDataLen = block;
      return 0u;
    }
    if (*pulEncryptedDataLen < block) {
      *pulEncryptedDataLen = block;
      return SAR_BUFFER_TOO_SMALL;
    }
    // An empty held buffer still produces a full block of padding, so padded output is always
    // longer than its input.
    if (u32 rc = HostEncryptPadded(*key, key->held, key->heldLen, block, pbEncryptedData); rc != 0) return rc;
    // The held bytes are spent: a second final or a further update starts from nothing.
    QeMemSafeClear(key->held, sizeof key->held);
    key->heldLen = 0;
    *pulEncryptedDataLen = block;
    return 0u;
  });
}

QE_API ULONG QeSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return SkfRun("QeSKF_Decrypt", [&](SkfCall &call) -> u32 {
    if (pbEncryptedData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    u32 block = 0;
    // The block size itself is not used; the call only rejects a key whose algorithm has no usable
    // cipher description.
    if (u32 rc = BlockSizeOf(*key, &block); rc != 0) return rc;
    if (pbData == nullptr) {
      *pulDataLen = ulEncryptedLen;
      // The query answers the ciphertext length without running the operation, so the length
      // reported after decryption can differ from it.
      return 0u;
    }
    return SlotWhole(*key, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

QE_API ULONG QeSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                                 ULONG *pulDataLen) {
  return SkfRun("QeSKF_DecryptUpdate", [&](SkfCall &call) -> u32 {
    if (pbEncryptedData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    // There is no host branch here: decryption continues the slot operation even for a key whose
    // encryption runs on the host.
    return XSlotSKeyOperationUpdate(key->slotKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

QE_API ULONG QeSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
  return SkfRun("QeSKF_DecryptFinal", [&](SkfCall &call) -> u32 {
    if (pulDecryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    return XSlotSKeyOperationFinal(key->slotKey, pbDecryptedData, pulDecryptedDataLen);
  });
}

QE_API ULONG QeSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
  return SkfRun("QeSKF_MacInit", [&](SkfCall &call) -> u32 {
    if (pMacParam == nullptr || phMac == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    if (u32 rc = call.Resolve(hKey, &key); rc != 0) return rc;
    if (key->slotKey == 0) return SAR_NOTSUPPORTYETERR;
    // Token type 2 takes a MAC only from a key already set to MAC mode; on other types the mode
    // given to StartOperation is enough.
    if (key->cipherMode != kModeMac && SkfTokenType(key->slot) == 2) return SAR_NOTSUPPORTYETERR;
    // The MAC runs in the encryption direction with padding off, whatever PaddingType the caller
    // supplied; only the IV and its length are used.
    if (u32 rc = StartOperation(*key, 1, kModeMac, 0, *pMacParam); rc != 0) return rc;
    BlkSkfMacNodeTag mac;
    mac.key = key->handle;
    mac.device = key->device;
    mac.application = key->application;
    mac.container = key->container;
    mac.slot = key->slot;
    // The MAC node copies the slot key number, so later updates and finals reach the running
    // operation without resolving the key handle.
    mac.slotKey = key->slotKey;
    u64 handle = 0;
    if (u32 rc = SkfNewMacHandle(mac, &handle); rc != 0) return rc;
    *phMac = SkfHandleOut(handle);
    return 0u;
  });
}

QE_API ULONG QeSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
  return SkfRun("QeSKF_Mac", [&](SkfCall &call) -> u32 {
    if (pbData == nullptr || pulMacLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfMacNodeTag> mac;
    if (u32 rc = call.Resolve(hMac, &mac); rc != 0) return rc;
    std::shared_ptr<BlkSkfKeyNodeTag> key;
    // The key's node is needed only for its block size, which makes this call fail once the key
    // handle no longer resolves.
    if (u32 rc = call.Resolve(SkfHandleOut(mac->key), &key); rc != 0) return rc;
    u32 block = 0;
    if (u32 rc = BlockSizeOf(*key, &block); rc != 0) return rc;
    if (pbMacData == nullptr) {
      *pulMacLen = block;
      return 0u;
    }
    // A family may answer per-block output in MAC mode: the update gets room for all of it.
    std::vector<u8> scratch(static_cast<size_t>(ulDataLen) + block);
    u32 scratchLen = static_cast<u32>(scratch.size());
    // The update output is discarded: only its effect on the running operation matters, and the
    // MAC itself comes from the final.
    if (u32 rc = XSlotSKeyOperationUpdate(mac->slotKey, pbData, ulDataLen, scratch.data(), &scratchLen); rc != 0)
      return rc;
    u8 out[kMacRoom];
    u32 outLen = sizeof out;
    if (u32 rc = XSlotSKeyOperationFinal(mac->slotKey, out, &outLen); rc != 0) return rc;
    return QeGetReturnData(out, outLen, pbMacData, pulMacLen);
  });
}

QE_API ULONG QeSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
  return SkfRun("QeSKF_MacUpdate", [&](SkfCall &call) -> u32 {
    if (pbData == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfMacNodeTag> mac;
    if (u32 rc = call.Resolve(hMac, &mac); rc != 0) return rc;
    // The extra 32 bytes leave room for output beyond the input length, so even an empty update
    // has a buffer.
    std::vector<u8> scratch(static_cast<size_t>(ulDataLen) + 32);
    u32 scratchLen = static_cast<u32>(scratch.size());
    return XSlotSKeyOperationUpdate(mac->slotKey, pbData, ulDataLen, scratch.data(), &scratchLen);
  });
}

QE_API ULONG QeSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
  return SkfRun("QeSKF_MacFinal", [&](SkfCall &call) -> u32 {
    if (pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfMacNodeTag> mac;
    if (u32 rc = call.Resolve(hMac, &mac); rc != 0) return rc;
    // The caller's buffer and length go directly to the slot final, without the intermediate
    // buffer that QeSKF_Mac uses.
    return XSlotSKeyOperationFinal(mac->slotKey, pbMacData, pulMacDataLen);
  });
}

// This call goes straight to the handle table without a SkfRun frame, so no lock word or exception
// guard is set up here.
QE_API ULONG QeSKF_CloseHandle(HANDLE hHandle) { return SkfCloseHandle(SkfHandleValue(hHandle)); }

}  // extern "C"
