// Encryption, decryption, signing of a prepared hash and verification with container keys.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_keys_internal.h"
#include "token/shared/slot_result.h"
#include "token/funclist/container_info.h"

namespace {

using namespace qe::slot;

constexpr u32 kSecurityNotSatisfied = 0xE0616982;
// 512 bytes is the modulus of a 4096-bit key, the largest size that GenKeyArgsValid admits.
constexpr u32 kDecryptRoom = 512;
// An SM2 ciphertext carries a 64-byte point and a 32-byte digest beside the data: 64 + 32 = 96.
constexpr u32 kSm2Overhead = 96;
constexpr u32 kPkcs1Type2 = 2;

// Only the low byte travels to the token, so 256 is refused here; masked, it would pass for 0.
// Negative values are a separate mode.
bool PaddingValid(i32 padding) { return padding < 0 || padding <= 255; }

// A byte buffer wiped before it is released (it may hold a plaintext).
struct SecretBytes {
  std::vector<u8> bytes;
  explicit SecretBytes(size_t n) : bytes(n) {}
  // Runs on each return path. The vector must not grow after construction, because a reallocation
  // would leave an unwiped copy behind.
  ~SecretBytes() {
    if (!bytes.empty()) QeMemSafeClear(bytes.data(), bytes.size());
  }
};

// A missing hook counts as success, unlike a missing family function in CallFamily. Hook must name
// the true signature of the stored pointer.
template <typename Hook, typename... Args>
u32 CallOptional(PFN_SlotHook hook, Args... args) {
  return hook == nullptr ? 0u : reinterpret_cast<Hook>(reinterpret_cast<void (*)()>(hook))(args...);
}

}  // namespace

QE_API u32 SlotCntEnc(u32 cnt, u32 keySpec, i32 padding, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || in == nullptr || inLen == 0 || outLen == nullptr || !PaddingValid(padding))
      return SLOT_ERR_INVALID_ARG;
    // The padding is split into its low byte and a flag for negative values: 1 gives 1 and 0, -1
    // gives 0xFF and 1.
    return CallFamily(record.funList.CntEnc, record.slot, AppOf(cnt), CntOf(cnt), keySpec,
                      static_cast<u32>(padding) & 0xFF, padding < 0 ? 1u : 0u, in, inLen, out, outLen);
  });
}

QE_API u32 SlotCntDec(u32 cnt, u32 keySpec, i32 padding, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (u32 rc = RemoteGuard(cnt, keySpec, padding, in, inLen, out, outLen); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || outLen == nullptr || !PaddingValid(padding) || (in == nullptr && inLen != 0))
      return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot, app = AppOf(cnt), index = CntOf(cnt);
    const u32 pad = static_cast<u32>(padding) & 0xFF;
    BlkAsymKeyTag key{};
    // The key is read before decrypting because its length sizes the buffer and its type decides
    // on the second attempt and the unpadding. For a 256-byte input and modulus the room is
    // max(256, 512, 256) = 512.
    if (u32 rc = CallFamily(record.funList.CntReadPubKey, slot, app, index, keySpec, &key); rc != 0) return rc;
    // Room for any plaintext of this input (an SM2 plaintext is shorter than its ciphertext, an RSA one no
    // longer than the modulus); the caller's *outLen is not read for it, it may be unset in a size query.
    SecretBytes plain(std::max<u32>({inLen, kDecryptRoom, key.length}));
    u32 n = static_cast<u32>(plain.bytes.size());
    u32 rc = CallFamily(record.funList.CntDec, slot, app, index, keySpec, pad, in, inLen, plain.bytes.data(), &n);
    // Returned at once, so this failure never leads to the PIN verification and second attempt
    // below.
    if (rc == kSecurityNotSatisfied) return rc;
    if (rc != 0) {
      // A second attempt is made only for an SM2 key with padding byte 1 and an input long enough
      // to hold the 96 fixed bytes; otherwise the first error stands.
      if (pad != 1 || inLen < kSm2Overhead || key.type != ASYM_ALG_SM2) return rc;
      const std::vector<u8> reordered = Sm2OtherOrder(record, in, inLen);
      // The mask drops the container index and keeps the application handle: 0x00030201 becomes
      // 0x0201, slot 1 and application 2. A failure here replaces the first decryption error.
      if (u32 verified = SlotCachePinVerifyEx(cnt & 0xFFFF, 1); verified != 0) return verified;
      // The failed call may have changed n, so the full room is set again.
      n = static_cast<u32>(plain.bytes.size());
      rc = CallFamily(record.funList.CntDec, slot, app, index, keySpec, 1u, reordered.data(), inLen,
                      plain.bytes.data(), &n);
      if (rc != 0) return rc;
    }
    // Checked before n is used as a length, as both the unpadding and the hand-out read that many
    // bytes.
    if (n > plain.bytes.size()) return static_cast<u32>(QE_ERR_INVALID_DATA);
    // For RSA the padding is removed here, in place, with n as the room; a negative padding hands
    // back the token's block as it came, and SM2 results skip this step.
    if (padding >= 0 && key.type == ASYM_ALG_RSA) {
      u32 unpadded = n;
      if (u32 removed = QePaddingRemove(plain.bytes.data(), n, kPkcs1Type2, key.length, plain.bytes.data(), &unpadded);
          removed != 0)
        return removed;
      n = unpadded;
    }
    return QeGetReturnData(plain.bytes.data(), n, out, outLen);
  });
}

QE_API u32 SlotCntSignHash(u32 cnt, u32 keySpec, u32 hash, u8 *sig, u32 *sigLen) {
  if (u32 rc = RemoteGuard(cnt, keySpec, hash, sig, sigLen); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || sigLen == nullptr) return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot, app = AppOf(cnt), index = CntOf(cnt);
    BlkCntInfoTag info{};
    if (u32 rc = CallFamily(record.funList.CntGetInfo, slot, app, index, static_cast<void *>(&info)); rc != 0) return rc;
    const BlkCntAttrTag &attr = AttrOf(info, keySpec);
    // Ends the call before the public key is read or the hash context is touched.
    if ((attr.flags & 0x2) == 0) return SLOT_ERR_ABSENT_RECORD;
    BlkAsymKeyTag key{};
    if (u32 rc = CallFamily(record.funList.CntReadPubKey, slot, app, index, keySpec, &key); rc != 0) return rc;

    // These defaults hold when the token cannot report a key usage. When it can, its answer is
    // used and derToToken stays 0.
    u32 usage = 7, derToToken = 0;
    if (u32 rc = CallFamily(record.funList.CntReadKeyUsage, slot, app, index, keySpec, &usage); rc != 0) {
      if (rc != SLOT_ERR_NOT_SUPPORTED) return rc;
      // Set again because the failed call may have written to usage. For a first-generation-only
      // token 7 then becomes 5.
      usage = 7;
      SignAbility ability{};
      if (u32 read = ReadSignAbility(record, &ability); read != 0) return read;
      if (ability.firstGenerationOnly)
        usage &= ~0x2u;
      else if (attr.algorithm == 1 && ability.sm2DerToToken)
        derToToken = 1;
    }
    BlkSlotHashDataTag *context = nullptr;
    if (u32 rc = FindHashContext(record, hash, &context); rc != 0) return rc;
    // The sign data is kept in the hash context and rebuilt on each call, a size query included.
    if (u32 rc = UpdateSlotSignData(slot, context, &key, usage, derToToken); rc != 0) return rc;
    BlkSlotSignDataTag &sign = context->sign;

    PFN_SlotSignatureLen signatureLen = SlotHooks().SignatureLen;
    if (signatureLen == nullptr) return 0xE0600003u;
    u32 needed = 0;
    // key.length counts bytes and the hook takes bits: 256 becomes 2048.
    if (u32 rc = signatureLen(slot, key.type, key.length * 8, sign.type, &needed); rc != 0) return rc;
    // A size query ends here, before SignBefore runs or the token signs anything.
    if (sig == nullptr) {
      *sigLen = needed;
      return 0u;
    }
    // A short buffer gets the needed length too, but with SLOT_ERR_INVALID_ARG, not the
    // SLOT_ERR_BUFFER_TOO_SMALL of SlotCntReadCert.
    if (*sigLen < needed) {
      *sigLen = needed;
      return SLOT_ERR_INVALID_ARG;
    }
    // The hook receives the sign data writable, so charset, message and digest must be read only
    // after it has run.
    if (u32 rc = CallOptional<u32 (*)(u32, const BlkAsymKeyTag *, BlkSlotSignDataTag *)>(SlotHooks().SignBefore, slot,
                                                                                         &key, &sign);
        rc != 0)
      return rc;
    if (sign.charset != kNoCharset)
      if (u32 rc = CallFamily(record.funList.SetCharSet, slot, sign.charset); rc != 0) return rc;
    // With a message present the token gets the whole sign structure; without one it gets just the
    // digest and the hash id.
    if (sign.message != nullptr)
      return CallFamily(record.funList.CntSign2G, slot, app, index, keySpec, reinterpret_cast<u32 *>(&sign),
                        static_cast<void *>(sig), static_cast<void *>(sigLen));
    return CallFamily(record.funList.CntSign1G, slot, app, index, keySpec, RuntimeHashId(context->hashId),
                      static_cast<const u8 *>(sign.digest), sign.digestLen, 0u, sig, sigLen);
  });
}

QE_API u32 SlotVerifySignHash2(u32 slot, const BlkAsymKeyTag *key, u32 hash, const u8 *sig, u32 sigLen) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    BlkSlotHashDataTag *context = nullptr;
    if (u32 rc = FindHashContext(record, hash, &context); rc != 0) return rc;
    // The hash context is looked up first, so an unknown hash is reported ahead of a null or
    // unsupported key.
    if (sig == nullptr || key == nullptr || (key->type != ASYM_ALG_RSA && key->type != ASYM_ALG_SM2))
      return SLOT_ERR_INVALID_ARG;
    // The key comes from the caller and no container is read, so the usage is fixed at 3 and
    // derToToken at 0.
    if (u32 rc = UpdateSlotSignData(record.slot, context, key, 3, 0); rc != 0) return rc;
    BlkSlotSignDataTag &sign = context->sign;
    if (u32 rc = CallOptional<u32 (*)(u32, const BlkAsymKeyTag *, BlkSlotSignDataTag *)>(SlotHooks().VerifyBefore,
                                                                                         record.slot, key, &sign);
        rc != 0)
      return rc;
    // The same choice as in SlotCntSignHash, again made after the hook has had the sign data.
    if (sign.message != nullptr)
      return CallFamily(record.funList.CntVerifySig2G, record.slot, key, static_cast<const void *>(&sign), sig, sigLen);
    return CallFamily(record.funList.CntVerifySig1G, record.slot, key, RuntimeHashId(context->hashId),
                      static_cast<const u8 *>(sign.digest), sign.digestLen, sig, sigLen);
  });
}

QE_API u32 SlotVerifySignHash(u32 slot, const BlkSmallAsymKeyTag *key, u32 hash, const u8 *sig, u32 sigLen) {
  // Tested before any transaction opens, because the conversion needs the key. The converted copy
  // lives on this stack frame until the verification has returned.
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  BlkAsymKeyTag full{};
  if (u32 rc = ConvertToBigAsymKey(key, &full); rc != 0) return rc;
  return SlotVerifySignHash2(slot, &full, hash, sig, sigLen);
}
