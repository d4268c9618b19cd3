// One-step signing (hash through the slot layer and sign with the container's key in one call) and the hook
// functions of this build's SKF table: key-generation policy, sign-before policy, session-key unwrapping.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_key_records.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "token/common/token_records.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

// Signs a whole message in one call and supplies the policy functions whose signatures match hook
// entries 1, 2, 3 and 12. QeSKF_SignDataEx picks the container key, hashes the message in the
// slot, asks PlatformSkfSignBefore for permission, and then signs; the two SKF_ wrappers translate
// their short hash codes and forward to it. The policies work from slot and container handles
// alone and report the first error through their return code. The unwrapping function hands its
// result over in a heap buffer that the caller then owns.
constexpr u32 kSignRoom = 1024;
constexpr u32 kPinMustChange = 0x00080000;
constexpr u32 kMustChangePin = 0x60606001;
constexpr u32 kExtendedInfoRoom = 512;

// Signing-algorithm code to the slot hash id: family with the low byte cleared, hash identifier below.
u32 SignCodeHash(u32 code, u32 *hashId) {
  // Just the low byte counts: 0x00010004 gives 4 and so 0x80000003. For an unlisted value *hashId
  // is left untouched.
  switch (code & 0xFF) {
    case 1: *hashId = kHashSm3; return 0;
    case 2: *hashId = 0x80000002; return 0;
    case 4: *hashId = 0x80000003; return 0;
    case 16: *hashId = 0x80000004; return 0;
    case 32: *hashId = 0x80000005; return 0;
    default: return SAR_NOTSUPPORTYETERR;
  }
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_SignDataEx(ULONG signAlg, HCONTAINER hContainer, const BYTE *data, ULONG dataLen, BYTE *signature,
                              ULONG *signatureLen) {
  return SkfRun("QeSKF_SignDataEx", [&](SkfCall &call) -> u32 {
    if (signAlg != 0x00010002 && signAlg != 0x00010004 && signAlg != 0x00020201) return SAR_INVALIDPARAMERR;
    if (data == nullptr || dataLen == 0 || signatureLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    BlkCntInfoTag info;
    if (u32 rc = ReadCntInfo(cnt->slotCnt, &info); rc != 0) return rc;
    const u32 family = signAlg & 0xFFFFFF00u;
    if (family != 0x00010000 && family != 0x00020200) return SAR_NOTSUPPORTYETERR;
    u32 hashId = 0;
    if (u32 rc = SignCodeHash(signAlg, &hashId); rc != 0) return rc;
    // The signature key when its private half is there, else the exchange key.
    u32 keySpec = kKeySpecSign;
    // The private half decides, not the public one: a container with a public signature key but no
    // private part falls back to the exchange key. With neither private half the call fails.
    if ((info.sign.flags & kAttrPrivate) == 0) {
      if ((info.exchange.flags & kAttrPrivate) == 0) return SAR_CERTNOTFOUNTERR;
      keySpec = kKeySpecExchange;
    }
    const BlkCntAttrTag &attr = KeyAttr(info, keySpec);
    bool ecc = false;
    if (attr.algorithm == kCntAlgSm2) {
      // The requested code must match the key that was chosen, which may be the exchange key. An
      // SM2 key accepts 0x00020201 alone, and an RSA key the 0x00010000 family alone.
      if (family != 0x00020200 || (signAlg & 0xFF) != 1) return SAR_INVALIDPARAMERR;
      ecc = true;
      hashId = kHashSm3;
    } else if (attr.algorithm != kCntAlgRsa || family != 0x00010000) {
      return SAR_INVALIDPARAMERR;
    }
    SlotHash hash;
    if (u32 rc = hash.Init(cnt->slot, hashId); rc != 0) return rc;
    if (u32 rc = XSlotHashData(hash.handle(), data, dataLen, 1); rc != 0) return rc;
    u32 needed = 0;
    // Asks for the length with a null buffer; this is the answer for RSA, while SM2 callers are
    // told the blob size, which is larger than the raw signature.
    if (u32 rc = XSlotCntSignHash(cnt->slotCnt, keySpec, hash.handle(), nullptr, &needed); rc != 0) return rc;
    if (signature == nullptr) {
      *signatureLen = ecc ? sizeof(ECCSIGNATUREBLOB) : needed;
      return 0u;
    }
    // Called directly and not through the hook table, so a table installed for testing does not
    // change this step. It comes after the length query, which therefore needs no permission.
    if (u32 rc = PlatformSkfSignBefore(cnt->slot, cnt->slotApp, cnt->slotCnt, keySpec, hashId, hash.handle()); rc != 0)
      return rc;
    std::vector<u8> sig(kSignRoom);
    u32 sigLen = kSignRoom;
    if (u32 rc = XSlotCntSignHash(cnt->slotCnt, keySpec, hash.handle(), sig.data(), &sigLen); rc != 0) return rc;
    if (!ecc) return QeGetReturnData(sig.data(), sigLen, signature, signatureLen);
    if (*signatureLen < sizeof(ECCSIGNATUREBLOB)) return SAR_BUFFER_TOO_SMALL;
    if (sigLen != 2 * kSm2Bytes) return SAR_INVALIDPARAMERR;
    EccSignatureFromRaw(sig.data(), reinterpret_cast<ECCSIGNATUREBLOB *>(signature));
    *signatureLen = sizeof(ECCSIGNATUREBLOB);
    return 0u;
  });
}

QE_API ULONG SKF_RSASignDataEx(HCONTAINER hContainer, ULONG hashAlgId, const BYTE *data, ULONG dataLen,
                               BYTE *signature, ULONG *signatureLen) {
  // The code is checked before it is merged into the algorithm number: 2 becomes 0x00010002 and 4
  // becomes 0x00010004. A refusal here returns without entering SkfRun.
  if (hashAlgId != 2 && hashAlgId != 4) return SAR_INVALIDPARAMERR;
  return QeSKF_SignDataEx(0x00010000 | hashAlgId, hContainer, data, dataLen, signature, signatureLen);
}

QE_API ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG hashAlgId, const BYTE *data, ULONG dataLen,
                               ECCSIGNATUREBLOB *signature) {
  // A null signature must be stopped here: QeSKF_SignDataEx would take it for a length query and
  // return success without signing.
  if (signature == nullptr || hashAlgId != 1) return SAR_INVALIDPARAMERR;
  ULONG len = sizeof(ECCSIGNATUREBLOB);
  return QeSKF_SignDataEx(0x00020201, hContainer, data, dataLen, reinterpret_cast<BYTE *>(signature), &len);
}

QE_API u32 PlatformSkfSignBefore(u32 slotId, u32, u32, u32, u32, u32 hashHandle) {
  u32 kind = 0;
  // The way the hash got its content selects the policy question: kind 1 asks with 3, any other
  // kind with 4.
  if (u32 rc = XSlotHashGetDataType(hashHandle, &kind); rc != 0) return rc;
  PFN_SlotPinPermission policy = qe::slot::SlotHooks().PinPermission;
  if (policy == nullptr) return QE_ERR_INVALID_DATA;
  // check starts as 1, so a policy that succeeds without setting it still gets the token test
  // below; another value skips that test and allows the signature.
  u32 requirement = 0, check = 1;
  if (u32 rc = policy(slotId, kind == 1 ? 3 : 4, &requirement, &check, nullptr); rc != 0) return rc;
  if (check != 1) return 0;
  BlkTokenInfoTag info{};
  // Size and version describe the record being passed and must be set before the call.
  info.size = kTokenInfoSizeV2;
  info.version = 2;
  if (u32 rc = XSlotGetTokenInfo(slotId, &info); rc != 0) return rc;
  // A token flagged for a PIN change refuses to sign with this code until the flag is gone.
  return (info.flags & kPinMustChange) != 0 ? kMustChangePin : 0;
}

QE_API u32 PlatformSkfGenKeyPairBefore(u32 slotId, u32, u32 cntHandle, u32, u32 keyFamily, u32, u32 *genOption) {
  if (genOption == nullptr) return QE_ERR_INVALID_PARAM;
  // The default is 7 for key family 1 and 5 for the others; it holds unless both the token's
  // marker and the container's name say otherwise.
  u32 option = keyFamily == 1 ? 7 : 5;
  u8 extended[kExtendedInfoRoom] = {};
  u32 len = sizeof extended;
  // A failed read is not an error: the buffer is cleared again in case it was partly written, so
  // the marker reads 0 and the default stays.
  if (XSlotGetParamEx(slotId, 0, extended, &len, 0) != 0) std::memset(extended, 0, sizeof extended);
  u32 marker = 0;
  std::memcpy(&marker, extended + 5, sizeof marker);  // unaligned in the record: copied, never cast
  if (marker == 1) {
    BlkCntInfoTag info;
    if (u32 rc = ReadCntInfo(cntHandle, &info); rc != 0) return rc;
    // On a marked token the container name can choose the option: a name starting with @1 gives 5,
    // @2 gives 6 and @3 gives 7, whatever the key family. Other names keep the default.
    if (info.name[0] == '@') {
      if (info.name[1] == '1') option = 5;
      if (info.name[1] == '2') option = 6;
      if (info.name[1] == '3') option = 7;
    }
  }
  *genOption = option;
  return 0;
}

QE_API u32 PlatformSkfWrappedDataToEncSKey(u32, u32, u32 cntHandle, const BlkSKeyImportInfoTag *info,
                                           const u8 *wrapped, u32 wrappedLen, u8 **out, u32 *outLen) {
  if (info == nullptr || wrapped == nullptr || out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  BlkCntInfoTag cnt;
  if (u32 rc = ReadCntInfo(cntHandle, &cnt); rc != 0) return rc;
  // Any keySpec other than the signature key's is treated as the exchange key.
  const BlkCntAttrTag &attr = KeyAttr(cnt, info->keySpec == kKeySpecSign ? kKeySpecSign : kKeySpecExchange);
  void *block = nullptr;
  // A zero length still allocates one byte, so success always hands back a real buffer. The caller
  // must release it with QeMemFree.
  if (QeMemAlloc(&block, nullptr, wrappedLen == 0 ? 1 : wrappedLen) != 0) return QE_ERR_NO_MEMORY;
  u8 *buffer = static_cast<u8 *>(block);
  u32 len = wrappedLen;
  // A key that is not RSA is handled as SM2. The converted form is shorter than the blob, so
  // wrappedLen bytes are enough room: a 180-byte blob with a 16-byte cipher becomes 16 + 96 = 112
  // bytes. len carries the room in and the length out.
  if (attr.algorithm != kCntAlgRsa) {
    // The blob must hold its fixed fields and all of its cipher: nothing past wrappedLen is read.
    if (u32 rc = SkfEccCipher2SlotSm2Cipher(reinterpret_cast<const ECCCIPHERBLOB *>(wrapped), wrappedLen, buffer,
                                            &len);
        rc != 0) {
      // The buffer has not been handed over yet, so it is freed here, and *out and *outLen stay as
      // the caller left them.
      QeMemFree(&block);
      return rc;
    }
  } else {
    // RSA ciphertext needs no conversion and keeps its length.
    std::memcpy(buffer, wrapped, wrappedLen);
  }
  *out = buffer;
  *outLen = len;
  return 0;
}

}  // extern "C"
