// Encryption, decryption, signing and verification with the keys of a container, and its SM2 public key.
// A key handle is resolved to its application, container and key pair first; one that does not resolve ends
// the call with the resolution's code.
#include <cstring>
#include <memory>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_result.h"
#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kSm2CoordinateLength = 32;

struct ContainerKey {
  u32 app = 0, cnt = 0, keySpec = 0;
};

u32 ResolveKey(u64 slot, u64 handle, ContainerKey *key) {
  return ParseCntObjectHandle(Low32(slot), Low32(handle), &key->keySpec, &key->cnt, nullptr, &key->app);
}

// A u64 room at the interface as the slot library's u32 room.
u32 Room(u64 length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(length); }

// XSlotCntEnc and XSlotCntDec hand out their result by the size-query convention.
u32 AsymCrypt(bool encrypt, const ContainerKey &key, u64 padding, const u8 *in, u64 inLength, u8 *out,
              u64 *outLength) {
  if (inLength > 0xFFFFFFFFu) return kRvArgumentsBad;
  u32 length = Room(*outLength);
  const auto crypt = encrypt ? XSlotCntEnc : XSlotCntDec;
  const u32 rc = crypt(key.cnt, key.keySpec, static_cast<i32>(padding), in, static_cast<u32>(inLength), out, &length);
  if (rc == 0 || rc == QE_ERR_BUFFER_TOO_SMALL) *outLength = length;
  return rc == QE_ERR_BUFFER_TOO_SMALL ? kRvBufferTooSmall : rc;
}

u32 ReadPublicKey(const ContainerKey &key, BlkAsymKeyTag *publicKey) {
  *publicKey = BlkAsymKeyTag{};
  return XSlotCntReadPubKey2(key.cnt, key.keySpec, publicKey);
}

}  // namespace

QE_API u32 PKLib_PubKeyEnc(u64 slot, u64 handle, u8 *out, u64 *outLength, const u8 *in, u64 inLength, u64 padding) {
  if (outLength == nullptr) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    ContainerKey key;
    if (u32 rc = ResolveKey(slot, handle, &key); rc != 0) return rc;
    return AsymCrypt(true, key, padding, in, inLength, out, outLength);
  });
}

QE_API u32 PKLib_PriKeyDec(u64 slot, u64 handle, u8 *out, u64 *outLength, const u8 *in, u64 inLength, u64 padding) {
  if (outLength == nullptr) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    ContainerKey key;
    if (u32 rc = ResolveKey(slot, handle, &key); rc != 0) return rc;
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(key.cnt, &info); rc != 0) return rc;
    // A length query uses no private key and passes no before-hook.
    if (out != nullptr) {
      const PFN_PkcsKeyUseBefore before = PkcsHooks().DecBefore;
      if (before == nullptr) return kRvNoHook;
      if (u32 rc = before(Low32(slot), key.app, key.cnt, key.keySpec); rc != 0) return rc;
    }
    return AsymCrypt(false, key, padding, in, inLength, out, outLength);
  });
}

// Not locked: the hash is finished already and every slot call takes its own transaction.
QE_API u32 PKLib_PriKeySign(u64 mechanism, u64, u64 slot, u64 handle, u64 hash, u8 *signature, u64 *signatureLength) {
  if (signatureLength == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    ContainerKey key;
    if (u32 rc = ResolveKey(slot, handle, &key); rc != 0) return rc;
    u32 needed = 0;
    if (u32 rc = XSlotCntSignHash(key.cnt, key.keySpec, Low32(hash), nullptr, &needed); rc != 0) return rc;
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(key.cnt, &info); rc != 0) return rc;
    if (signature != nullptr && *signatureLength < needed) {
      *signatureLength = needed;
      return kRvBufferTooSmall;
    }
    // The signature is over the hash in the handle; the mechanism only tells the hook its algorithm (0 when
    // the mechanism is none of the digests).
    const u32 hashId = GetSlotHashAlgId(mechanism);
    const PFN_PkcsCntSign sign = PkcsHooks().CntSign;
    if (sign == nullptr) return kRvNoHook;
    u32 length = signature == nullptr ? 0 : Room(*signatureLength);
    if (u32 rc = sign(Low32(slot), key.app, key.cnt, key.keySpec, hashId, Low32(hash), signature, &length); rc != 0)
      return rc;
    *signatureLength = length;
    return 0u;
  });
}

QE_API u32 PKLib_PubKeyVerify(u64, u64 slot, u64 handle, u64 hash, const u8 *signature, u64 signatureLength) {
  if (signatureLength > 0xFFFFFFFFu) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    ContainerKey key;
    if (u32 rc = ResolveKey(slot, handle, &key); rc != 0) return rc;
    auto publicKey = std::make_unique<BlkAsymKeyTag>();
    if (u32 rc = ReadPublicKey(key, publicKey.get()); rc != 0) return rc;
    return XSlotVerifySignHash2(Low32(slot), publicKey.get(), Low32(hash), signature,
                                static_cast<u32>(signatureLength));
  });
}

// Only an SM2 key has coordinates; each is handed out by the size rule.
QE_API u32 PKLib_ReadSm2PubKey(u64 slot, u64 handle, u8 *x, u64 *xLength, u8 *y, u64 *yLength) {
  if (xLength == nullptr || yLength == nullptr) return kRvArgumentsBad;
  return Locked(Low32(slot), [&]() -> u32 {
    ContainerKey key;
    if (u32 rc = ResolveKey(slot, handle, &key); rc != 0) return rc;
    auto publicKey = std::make_unique<BlkAsymKeyTag>();
    if (u32 rc = ReadPublicKey(key, publicKey.get()); rc != 0) return rc;
    if (publicKey->type != ASYM_ALG_SM2 || publicKey->length != kSm2CoordinateLength) return kRvKeyTypeInconsistent;
    const u32 rcX = PklibReturnData(x, xLength, publicKey->body.sm2.x, kSm2CoordinateLength);
    const u32 rcY = PklibReturnData(y, yLength, publicKey->body.sm2.y, kSm2CoordinateLength);
    return rcX != 0 ? rcX : rcY;
  });
}
