// Session keys held by the token, their cipher operations, and the SM2 key agreement. A session-key handle is
// the owner's container (or application) handle in the low half and the family's key id in the high half.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_keys_internal.h"
#include "token/shared/slot_result.h"
#include "token/fat/fat_cnt.h"
#include "token/funclist/container_info.h"

namespace {

using namespace qe::slot;

// Lets callers create, import, find, use and destroy session keys that stay on the token, and
// agree on such keys with SM2. Each entry point unpacks or receives an owner handle, passes the
// remote-session guard, and calls the token family's function table inside a transaction on the
// owner's slot. The key id the family reports is packed with the owner into the 64-bit handle that
// later calls take apart again. A cipher operation goes through init, update and final with the
// same handle. The sponsor of an agreement needs two calls linked by an agreement handle, while
// the responder needs one.
constexpr u32 kKeyRoom = 512;
// Bytes an SM2 ciphertext is longer than its plain text, and so also the least length a wrapped
// key in that form can have.
constexpr u32 kSm2Overhead = 96;
constexpr u32 kSecurityNotSatisfied = 0xE0616982;
// Fill the application and container fields of an owner that names only a slot.
constexpr u32 kNoApp = 0xFF, kNoCnt = 0xFFFF;

u32 KeyIdOf(u64 key) { return static_cast<u32>(key >> 32); }
u32 OwnerOf(u64 key) { return static_cast<u32>(key); }
// Owner 0x00020103 (slot 3, application 1, container 2) with key id 5 gives 0x0000000500020103.
// The cast comes before the shift, because shifting a 32-bit value by 32 is undefined.
u64 MakeKey(u32 owner, u32 keyId) { return static_cast<u64>(keyId) << 32 | owner; }
// The owner handle of a key addressed by the slot alone.
u32 SlotOwner(u32 slot) { return (slot & 0xFF) | kNoApp << 8 | kNoCnt << 16; }

// Carries an integer by value in a pointer-sized argument; the family must read it back as a
// number and not dereference it.
template <typename T>
void *Arg(T value) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}
// Chosen over the integer form for pointers. It drops const to fit the untyped arguments, so the
// input data's protection rests on the family not writing to it.
template <typename T>
void *Arg(T *pointer) {
  return const_cast<void *>(static_cast<const void *>(pointer));
}

// The SM2 agreement's data reach the Fat family as one record in the first data argument, the other families
// as separate values.
bool FatFamily(const BlkSlotRecordTag &record) { return record.tokenType == TOKEN_TYPE_FAT; }
// Fills argument places a family has no use for, so both call forms pass the same number of
// arguments.
void *const kNone = nullptr;

// Runs op(record) in the transaction of the owner's slot, after the remote-session guard.
template <typename Op>
u32 Guarded(u32 owner, Op &&op) {
  // The guard runs first; if it refuses, no transaction is begun and op does not run.
  if (u32 rc = RemoteGuard(owner); rc != 0) return rc;
  return InTransaction(SlotOf(owner), op);
}

// The wrapped length of a session key of keyLen bytes under a wrapping key (an SM2 ciphertext of the key, or
// one RSA block), or 0 for a wrapping key of the wrong kind.
u32 WrappedLength(const BlkAsymKeyTag &wrapKey, u32 keyLen) {
  // Lengths are in bytes. A 16-byte key under SM2 needs 16 + 96 = 112 bytes, while under a
  // 256-byte RSA key it takes 256 whatever the session key's length.
  if (wrapKey.type == ASYM_ALG_SM2) return wrapKey.length == 32 ? keyLen + kSm2Overhead : 0;
  if (wrapKey.type == ASYM_ALG_RSA && (wrapKey.length == 128 || wrapKey.length == 256 || wrapKey.length == 512))
    return wrapKey.length;
  return 0;
}

// A key buffer wiped on every path.
struct KeyBuffer {
  u8 bytes[kKeyRoom] = {};
  ~KeyBuffer() { QeMemSafeClear(bytes, sizeof bytes); }
};

}  // namespace

// Maps an algorithm id to its key length in bytes. Callers that only want the id checked pass a
// null keyLen; on an unknown id keyLen is left unchanged.
u32 CheckSlotSymmAlgId(u32 alg, u32 *keyLen) {
  u32 len = 0;
  switch (alg) {
    case 1: len = 8; break;
    case 2: case 8: case 256: case 512: case 1024: len = 16; break;
    case 4: case 16: len = 24; break;
    case 32: len = 32; break;
    default: return SLOT_ERR_INVALID_ARG;
  }
  if (keyLen != nullptr) *keyLen = len;
  return 0;
}

// A short output room for the wrapped key gets the needed length back, as every size query of the library.
u32 CheckSKeyParam(u32 alg, u32 createFlag, const BlkAsymKeyTag *wrapKey, const u8 *out, u32 *outLen) {
  u32 keyLen = 0;
  if (u32 rc = CheckSlotSymmAlgId(alg, &keyLen); rc != 0) return rc;
  // Without a wrapping key only creation is allowed, and only if no output is asked for. Export
  // passes createFlag 0, so it cannot ask for an unwrapped key.
  if (wrapKey == nullptr) return createFlag != 0 && out == nullptr && outLen == nullptr ? 0 : SLOT_ERR_INVALID_ARG;
  const u32 wrapped = WrappedLength(*wrapKey, keyLen);
  if (wrapped == 0) return SLOT_ERR_INVALID_ARG;
  // A size query passes here and is left for the family to answer.
  if (out == nullptr) return 0;
  if (outLen == nullptr) return SLOT_ERR_INVALID_ARG;
  // Algorithm 2 under an SM2 key with room for 100 bytes, for example, gets 112 written back and
  // the call fails.
  if (*outLen < wrapped) {
    *outLen = wrapped;
    return SLOT_ERR_BUFFER_TOO_SMALL;
  }
  return 0;
}

QE_API u32 SlotSKeyCreate(u32 cnt, u32 alg, u32 mode, const BlkAsymKeyTag *wrapKey, u8 *out, u32 *outLen, u64 *key) {
  if (u32 rc = RemoteGuard(cnt, alg, mode, wrapKey, out, outLen, key); rc != 0) return rc;
  // The room is checked before the family creates anything, so a caller that must retry with a
  // larger buffer does not leave a key behind on the token.
  if (u32 rc = CheckSKeyParam(alg, 1, wrapKey, out, outLen); rc != 0) return rc;
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    u32 keyId = 0;
    if (u32 rc = CallFamily(record.funList.SKeyCreate, record.slot, AppOf(cnt), CntOf(cnt), alg, mode, wrapKey, out,
                            outLen, &keyId);
        rc != 0)
      return rc;
    *key = MakeKey(cnt, keyId);
    return 0u;
  });
}

// The key's algorithm is not part of the handle, so the caller names it again; it decides the
// wrapped length that the room is checked against.
QE_API u32 SlotSKeyExport(u64 key, u32 alg, const BlkAsymKeyTag *wrapKey, u8 *out, u32 *outLen) {
  if (u32 rc = RemoteGuard(key, alg, wrapKey, out, outLen); rc != 0) return rc;
  if (u32 rc = CheckSKeyParam(alg, 0, wrapKey, out, outLen); rc != 0) return rc;
  const u32 owner = OwnerOf(key);
  return InTransaction(SlotOf(owner), [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.SKeyExport, record.slot, AppOf(owner), CntOf(owner), KeyIdOf(key), alg, wrapKey,
                      out, outLen);
  });
}

QE_API u32 SlotSKeyImport(u32 handle, const BlkSKeyImportInfoTag *info, const u8 *data, u32 dataLen, u64 *key) {
  if (info == nullptr) return SLOT_ERR_INVALID_ARG;
  const u32 method = info->method;
  // Method 1 brings a plain key that belongs to the slot, so only the slot number of the handle
  // counts. Other methods keep the container or application handle.
  const u32 owner = method == 1 ? SlotOwner(handle) : handle;
  if (u32 rc = RemoteGuard(handle, info, data, dataLen, key); rc != 0) return rc;
  u32 keyLen = 0;
  if (data == nullptr || dataLen == 0 || key == nullptr) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = CheckSlotSymmAlgId(info->algorithm, &keyLen); rc != 0) return rc;
  // A plain key must have exactly the algorithm's length: 8 bytes for algorithm 1, 32 for
  // algorithm 32. Wrapped data is longer and is not compared.
  if (method == 1 && dataLen != keyLen) return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(owner), [&](BlkSlotRecordTag &record) -> u32 {
    const u32 slot = record.slot, app = AppOf(owner), index = CntOf(owner);
    u32 keyId = 0;
    if (record.tokenType != TOKEN_TYPE_FAT) {
      u32 rc = CallFamily(record.funList.SKeyImport, slot, app, index, info, data, dataLen, &keyId);
      // Only a wrapped key is tried a second time. A refusal for missing rights is returned as it
      // is, since another byte order would not cure it.
      if (rc != 0 && rc != kSecurityNotSatisfied && method != 1 && method != 3) {
        // A wrapped key may be an SM2 ciphertext in the order the token does not take.
        BlkCntInfoTag cntInfo{};
        if (u32 read = SlotCntGetInfo(owner, &cntInfo); read != 0) return read;
        // Here rc is still the error of the first import, and it is what the caller gets when a
        // second try makes no sense.
        if (AttrOf(cntInfo, info->keySpec).algorithm == 0 || dataLen < kSm2Overhead) return rc;
        const std::vector<u8> reordered = Sm2OtherOrder(record, data, dataLen);
        // The mask drops the container index, leaving slot and application: 0x00020103 becomes
        // 0x0103. A failed verification ends the import with its own code.
        if (u32 verified = SlotCachePinVerifyEx(owner & 0xFFFF, 1); verified != 0) return verified;
        // The original dataLen is passed on, so Sm2OtherOrder has to keep the length of the data.
        rc = CallFamily(record.funList.SKeyImport, slot, app, index, info, reordered.data(), dataLen, &keyId);
      }
      if (rc != 0) return rc;
    } else if (method == 3) {
      if (u32 rc = CallFamily(record.funList.SKeyImport, slot, app, index, info, data, dataLen, &keyId); rc != 0)
        return rc;
    } else {
      // The Fat family imports plain keys only: a wrapped key is decrypted by the container key on the token.
      BlkSKeyImportInfoTag copy{};
      // Works on a copy because method may be changed below and the caller's record is const. At
      // least the fields before family are copied, even for a recordLen of 0, so the caller's
      // record must be that long; a larger recordLen is cut to the structure, and bytes not copied
      // stay zero.
      std::memcpy(&copy, info, std::clamp<u32>(info->recordLen, offsetof(BlkSKeyImportInfoTag, family), sizeof copy));
      BlkSKeyImportInfoTag *plainInfo = &copy;
      KeyBuffer plain;
      u32 n = kKeyRoom;
      if (method == 1) {
        if (u32 rc = QeGetReturnData(data, dataLen, plain.bytes, &n); rc != 0) return rc;
      } else {
        if (u32 rc = SlotCntDec(owner, info->keySpec, 1, data, dataLen, plain.bytes, &n); rc != 0) return rc;
        // The data is now plain, so the family must be told method 1, or it would take the key for
        // a wrapped one.
        plainInfo->method = 1;
      }
      const u32 rc = CallFamily(record.funList.SKeyImport, slot, app, index,
                                static_cast<const BlkSKeyImportInfoTag *>(plainInfo),
                                static_cast<const u8 *>(plain.bytes), n, &keyId);
      // Comes before the test of rc so that a failed import wipes the copy as well; plain is wiped
      // by its destructor.
      QeMemSafeClear(&copy, sizeof copy);
      if (rc != 0) return rc;
    }
    *key = MakeKey(slot | app << 8 | index << 16, keyId);
    return 0u;
  });
}

QE_API u32 SlotSKeyFind(u32 handle, const BlkSKeyImportInfoTag *info, u64 *key) {
  if (u32 rc = RemoteGuard(handle, info, key); rc != 0) return rc;
  if (key == nullptr || info == nullptr) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = CheckSlotSymmAlgId(info->algorithm, nullptr); rc != 0) return rc;
  // Must follow the same rule as SlotSKeyImport, so that a key is looked up under the owner it was
  // imported for.
  const u32 owner = info->method == 1 ? SlotOwner(handle) : handle;
  return InTransaction(SlotOf(owner), [&](BlkSlotRecordTag &record) -> u32 {
    u32 keyId = 0;
    if (u32 rc = CallFamily(record.funList.SKeyFind, record.slot, AppOf(owner), CntOf(owner), info, &keyId); rc != 0)
      return rc;
    *key = MakeKey(owner, keyId);
    return 0u;
  });
}

QE_API u32 SlotSKeyCreateHandle(u32 cnt, u32 alg, u32 mode, u32 keyId, u64 *key) {
  if (u32 rc = RemoteGuard(cnt, alg, mode, keyId, key); rc != 0) return rc;
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = CheckSlotSymmAlgId(alg, nullptr); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    // Only the GM family gets through. Unlike in SlotSKeyCreate, the key id comes from the caller
    // and goes into the handle unchanged.
    if (record.tokenType != TOKEN_TYPE_GM) return 0xE0600013u;
    if (u32 rc = CallFamily(record.funList.SKeyCreate2, record.slot, AppOf(cnt), CntOf(cnt), alg, mode, keyId); rc != 0)
      return rc;
    *key = MakeKey(cnt, keyId);
    return 0u;
  });
}

// The handle is a plain value, so copies the caller holds look the same afterwards and must no
// longer be used.
QE_API u32 SlotSKeyDestroy(u64 key) {
  const u32 owner = OwnerOf(key);
  return Guarded(owner, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.SKeyDestroy, record.slot, AppOf(owner), CntOf(owner), KeyIdOf(key));
  });
}

QE_API u32 SlotSKeyOperationInit(u64 key, const BlkSKeyOpParamTag *param) {
  const u32 owner = OwnerOf(key);
  return Guarded(owner, [&](BlkSlotRecordTag &record) -> u32 {
    // Only padding 0 or 1 and modes 0, 1 and 4 reach the family.
    if (param == nullptr || param->padding > 1 || (param->mode != 0 && param->mode != 1 && param->mode != 4))
      return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.SKeyOperationInit, record.slot, AppOf(owner), CntOf(owner), KeyIdOf(key),
                      static_cast<const void *>(param));
  });
}

QE_API u32 SlotSKeyOperationUpdate(u64 key, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  const u32 owner = OwnerOf(key);
  return Guarded(owner, [&](BlkSlotRecordTag &record) -> u32 {
    // Empty input succeeds with an output length of 0 and without a call to the family, so the
    // running operation stays as it was.
    if (in == nullptr || inLen == 0) {
      if (outLen != nullptr) *outLen = 0;
      return 0u;
    }
    return CallFamily(record.funList.SKeyOperationUpdate, record.slot, AppOf(owner), CntOf(owner), KeyIdOf(key), in,
                      inLen, out, outLen);
  });
}

QE_API u32 SlotSKeyOperationFinal(u64 key, u8 *out, u32 *outLen) {
  const u32 owner = OwnerOf(key);
  return Guarded(owner, [&](BlkSlotRecordTag &record) -> u32 {
    if (outLen == nullptr) return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot, app = AppOf(owner), index = CntOf(owner), id = KeyIdOf(key);
    if (out == nullptr) return CallFamily(record.funList.SKeyOperationFinal, slot, app, index, id, out, outLen);
    // The token's final step cannot be repeated: a room too small for its answer is found out by asking for
    // the length first, so no result is lost.
    u32 needed = 0;
    if (u32 rc = CallFamily(record.funList.SKeyOperationFinal, slot, app, index, id, static_cast<u8 *>(nullptr), &needed);
        rc != 0)
      return rc;
    // With 16 bytes needed and room for 8, the caller gets 16 back while the final step is still
    // to be done, and can call again with a larger buffer.
    if (*outLen < needed) {
      *outLen = needed;
      return static_cast<u32>(QE_ERR_BUFFER_TOO_SMALL);
    }
    KeyBuffer result;
    u32 n = kKeyRoom;
    // The unary plus turns the array into a plain u8 pointer for the templated call. The answer
    // goes to a buffer of its own first, so the caller's room is filled only after the length is
    // checked.
    if (u32 rc = CallFamily(record.funList.SKeyOperationFinal, slot, app, index, id, +result.bytes, &n); rc != 0)
      return rc;
    // Must precede the copy, which would otherwise read past the 512 bytes of result.
    if (n > kKeyRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnData(result.bytes, n, out, outLen);
  });
}

// The sponsor's first step: the token makes a temporary key pair, and the public half goes to the
// peer. The agreement handle has the layout of a key handle, with the agreement id in the high
// half, and is meant for SlotSm2KeyAgreeGenKey.
QE_API u32 SlotSm2KeyAgreeGenData(u32 cnt, u32 keySpec, u32 alg, u32 mode, const u8 *id, u32 idLen,
                                  BlkAsymKeyTag *tempPubKey, u64 *agreement) {
  return Guarded(cnt, [&](BlkSlotRecordTag &record) -> u32 {
    if (u32 rc = CheckSlotSymmAlgId(alg, nullptr); rc != 0) return rc;
    if (id == nullptr || tempPubKey == nullptr || agreement == nullptr || idLen == 0) return SLOT_ERR_INVALID_ARG;
    u32 agreeId = 0;
    // Only the sponsor's id and the place for the temporary public key are known at this step; the
    // peer's fields stay null.
    BlkFatSm2AgreementTag args{id, idLen, nullptr, 0, nullptr, nullptr, tempPubKey};
    const u32 rc =
        FatFamily(record)
            ? CallFamily(record.funList.CntSm2KeyAgreeGenData, record.slot, AppOf(cnt), CntOf(cnt), keySpec, alg,
                         Arg(&args), kNone, kNone, kNone, kNone, &agreeId)
            : CallFamily(record.funList.CntSm2KeyAgreeGenData, record.slot, AppOf(cnt), CntOf(cnt), keySpec, alg,
                         Arg(mode), Arg(id), Arg(idLen), Arg(tempPubKey), kNone, &agreeId);
    if (rc != 0) return rc;
    *agreement = MakeKey(cnt, agreeId);
    return 0u;
  });
}

// The responder's single step: with the sponsor's id and both public keys at hand, the token
// returns its own temporary public key and the session key together, so no agreement handle is
// needed.
QE_API u32 SlotSm2KeyAgreeGenDataAndKey(u32 cnt, u32 keySpec, u32 alg, u32 mode, const u8 *sponsorId,
                                        u32 sponsorIdLen, const u8 *id, u32 idLen, const BlkAsymKeyTag *sponsorPubKey,
                                        const BlkAsymKeyTag *sponsorTempPubKey, BlkAsymKeyTag *tempPubKey, u64 *key) {
  if (u32 rc = CheckSlotSymmAlgId(alg, nullptr); rc != 0) return rc;
  if (sponsorId == nullptr || sponsorIdLen == 0 || id == nullptr || idLen == 0 || sponsorPubKey == nullptr ||
      sponsorTempPubKey == nullptr || tempPubKey == nullptr || key == nullptr)
    return SLOT_ERR_INVALID_ARG;
  return Guarded(cnt, [&](BlkSlotRecordTag &record) -> u32 {
    u32 keyId = 0;
    // The order matters: the sponsor's id comes first and the responder's own second, as in the
    // separate arguments below.
    BlkFatSm2AgreementTag args{sponsorId, sponsorIdLen, id, idLen, sponsorPubKey, sponsorTempPubKey, tempPubKey};
    const u32 rc =
        FatFamily(record)
            ? CallFamily(record.funList.CntSm2KeyAgreeGenDataAndKey, record.slot, AppOf(cnt), CntOf(cnt), keySpec,
                         alg, Arg(&args), kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, &keyId)
            : CallFamily(record.funList.CntSm2KeyAgreeGenDataAndKey, record.slot, AppOf(cnt), CntOf(cnt), keySpec,
                         alg, Arg(mode), Arg(sponsorId), Arg(sponsorIdLen), Arg(id), Arg(idLen), Arg(sponsorPubKey),
                         Arg(sponsorTempPubKey), Arg(tempPubKey), kNone, &keyId);
    if (rc != 0) return rc;
    *key = MakeKey(cnt, keyId);
    return 0u;
  });
}

// The sponsor's last step, taken once the peer's temporary public key has arrived. The id is the
// peer's; algorithm and own id were given to SlotSm2KeyAgreeGenData and are found again through
// the agreement id.
QE_API u32 SlotSm2KeyAgreeGenKey(u64 agreement, const u8 *id, u32 idLen, const BlkAsymKeyTag *peerPubKey,
                                 const BlkAsymKeyTag *peerTempPubKey, u64 *key) {
  // Checked like the other two steps: the family gets no null pointer.
  if (id == nullptr || idLen == 0 || peerPubKey == nullptr || peerTempPubKey == nullptr || key == nullptr)
    return SLOT_ERR_INVALID_ARG;
  // The new key gets the agreement's owner, so it lives in the same container; only the id in the
  // high half differs in origin.
  const u32 owner = OwnerOf(agreement);
  return Guarded(owner, [&](BlkSlotRecordTag &record) -> u32 {
    u32 keyId = 0;
    BlkFatSm2AgreementTag args{id, idLen, nullptr, 0, peerPubKey, peerTempPubKey, nullptr};
    const u32 rc = FatFamily(record)
                       ? CallFamily(record.funList.CntSm2KeyAgreeGenKey, record.slot, AppOf(owner), CntOf(owner),
                                    KeyIdOf(agreement), Arg(&args), kNone, kNone, kNone, &keyId)
                       : CallFamily(record.funList.CntSm2KeyAgreeGenKey, record.slot, AppOf(owner), CntOf(owner),
                                    KeyIdOf(agreement), Arg(id), Arg(idLen), Arg(peerPubKey), Arg(peerTempPubKey),
                                    &keyId);
    if (rc != 0) return rc;
    *key = MakeKey(owner, keyId);
    return 0u;
  });
}
