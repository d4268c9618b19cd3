// Asymmetric keys of containers: reading and writing them in the full and the compact record, temporary key
// pairs, enveloped key-pair import, the key-pair check and the device signature.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_keys_internal.h"
#include "token/shared/slot_result.h"
#include "token/common/token_records.h"

namespace {

constexpr u32 kSm2C1 = 64, kSm2C3 = 32, kSm2Overhead = kSm2C1 + kSm2C3;

template <size_t N, size_t M>
void CopyField(u8 (&to)[N], const u8 (&from)[M]) {
  std::memcpy(to, from, N < M ? N : M);
}

// A full key record wiped when it goes out of scope (it may hold a private key).
struct FullKey {
  BlkAsymKeyTag key{};
  ~FullKey() { QeMemSafeClear(&key, sizeof key); }
};

enum : u32 { kKeyRead = 1, kKeyWritePublic = 2, kKeyWritePrivate = 3 };

// The policy of a key import (operation 8) and the token's verification method that reads fingerprints.
constexpr u32 kKeyImportPolicy = 6;
constexpr u32 kVerifiesFingerprints = 5;

// The user's PIN state for a repeated key import: the cached PIN (or fingerprint); without one, a finger on
// the token when the import policy allows it and the token reads fingerprints.
u32 VerifyUserAgain(BlkSlotRecordTag &record, u32 app) {
  const u32 rc = SlotCachePinVerifyEx(app, 1);
  if (rc != SLOT_ERR_NO_CACHED_PIN) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (qe::slot::GetPlatParam(&cfg) != 0) return rc;
  const u32 third = cfg->pinPolicy[kKeyImportPolicy].third;
  if (third == 0 || third == 3) return rc;
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  info.version = 2;
  qe::slot::CallFamily(record.funList.GetInfo, record.slot, &info);
  if (info.confirmKind != kVerifiesFingerprints) return rc;
  return SlotVerifyPin(app, 6, nullptr, 0);
}

}  // namespace

namespace {

// Copies a key between the full and the compact record: SM2 as it is, RSA field by field (the compact fields
// hold the leading bytes of the full ones); an RSA key above 256 bytes or an unknown type is refused.
template <typename From, typename To>
u32 ConvertKey(const From &from, To &to) {
  if (from.type != ASYM_ALG_SM2 && from.type != ASYM_ALG_RSA) return SLOT_ERR_INVALID_ARG;
  if (from.type == ASYM_ALG_RSA && from.length > sizeof BlkSmallRsaKeyTag::n) return SLOT_ERR_INVALID_ARG;
  to.type = from.type;
  to.length = from.length;
  if (from.type == ASYM_ALG_SM2) {
    to.body.sm2 = from.body.sm2;
    return 0;
  }
  const auto &f = from.body.rsa;
  auto &t = to.body.rsa;
  t.eLen = f.eLen;
  CopyField(t.e, f.e), CopyField(t.n, f.n), CopyField(t.d, f.d), CopyField(t.p, f.p), CopyField(t.q, f.q);
  CopyField(t.dp, f.dp), CopyField(t.dq, f.dq), CopyField(t.qinv, f.qinv);
  return 0;
}

}  // namespace

u32 ConvertToSmallAsymKey(const BlkAsymKeyTag *from, BlkSmallAsymKeyTag *to) { return ConvertKey(*from, *to); }
u32 ConvertToBigAsymKey(const BlkSmallAsymKeyTag *from, BlkAsymKeyTag *to) { return ConvertKey(*from, *to); }

namespace qe::slot {

std::vector<u8> Sm2OtherOrder(const BlkSlotRecordTag &record, const u8 *in, u32 len) {
  const u32 c2 = len - kSm2Overhead;
  std::vector<u8> out(len);
  u8 *at = std::copy(in, in + kSm2C1, out.data());
  if (record.connect.sm2CipherOrder == 1) {  // C1 C2 C3 -> C1 C3 C2
    at = std::copy(in + kSm2C1 + c2, in + len, at);
    std::copy(in + kSm2C1, in + kSm2C1 + c2, at);
  } else {  // C1 C3 C2 -> C1 C2 C3
    at = std::copy(in + kSm2Overhead, in + len, at);
    std::copy(in + kSm2C1, in + kSm2Overhead, at);
  }
  return out;
}

}  // namespace qe::slot

using namespace qe::slot;

u32 SlotCntReadWriteKey(u32 cnt, u32 keySpec, BlkAsymKeyTag *key, u32 op) {
  if (u32 rc = RemoteGuard(cnt, keySpec, key, op); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || key == nullptr) return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot, app = AppOf(cnt), index = CntOf(cnt);
    if (op == kKeyRead) {
      std::memset(key, 0, sizeof *key);
      return CallFamily(record.funList.CntReadPubKey, slot, app, index, keySpec, key);
    }
    return CallFamily(record.funList.CntWriteAsymKey, slot, app, index, keySpec, static_cast<const BlkAsymKeyTag *>(key),
                      op == kKeyWritePrivate ? 1u : 0u);
  });
}

QE_API u32 SlotCntReadPubKey2(u32 cnt, u32 keySpec, BlkAsymKeyTag *key) {
  return SlotCntReadWriteKey(cnt, keySpec, key, kKeyRead);
}

QE_API u32 SlotCntReadPubKey(u32 cnt, u32 keySpec, BlkSmallAsymKeyTag *key) {
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  FullKey full;
  if (u32 rc = SlotCntReadWriteKey(cnt, keySpec, &full.key, kKeyRead); rc != 0) return rc;
  return ConvertToSmallAsymKey(&full.key, key);
}

static u32 WriteSmallKey(u32 cnt, u32 keySpec, const BlkSmallAsymKeyTag *key, u32 op) {
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  FullKey full;
  if (u32 rc = ConvertToBigAsymKey(key, &full.key); rc != 0) return rc;
  return SlotCntReadWriteKey(cnt, keySpec, &full.key, op);
}

QE_API u32 SlotCntWritePubKey(u32 cnt, u32 keySpec, const BlkSmallAsymKeyTag *key) {
  return WriteSmallKey(cnt, keySpec, key, kKeyWritePublic);
}

QE_API u32 SlotCntWritePriKey(u32 cnt, u32 keySpec, const BlkSmallAsymKeyTag *key) {
  return WriteSmallKey(cnt, keySpec, key, kKeyWritePrivate);
}

QE_API u32 SlotCntWriteAsymKey(u32 cnt, u32 keySpec, u32 kind, const BlkAsymKeyTag *key) {
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  FullKey copy;
  copy.key = *key;
  return SlotCntReadWriteKey(cnt, keySpec, &copy.key, kind == 1 ? kKeyWritePublic : kKeyWritePrivate);
}

QE_API u32 SlotGenTempAsymKey2(u32 slot, u32 alg, u32 bits, BlkAsymKeyTag *key) {
  if (key == nullptr) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = RemoteGuard(slot, alg, bits, key); rc != 0) return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.GenTempKey, record.slot, alg, bits, key);
  });
}

QE_API u32 SlotGenTempAsymKey(u32 slot, u32 alg, u32 bits, BlkSmallAsymKeyTag *key) {
  if (key == nullptr || (alg == ASYM_ALG_RSA && bits > 2048)) return SLOT_ERR_INVALID_ARG;
  FullKey full;
  full.key.type = alg;
  full.key.length = bits / 8;
  if (u32 rc = SlotGenTempAsymKey2(slot, alg, bits, &full.key); rc != 0) return rc;
  return ConvertToSmallAsymKey(&full.key, key);
}

QE_API u32 SlotCntCheckKeypairMatch(u32 cnt, u32 keySpec, u32 *match) {
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (!KeySpecValid(keySpec) || match == nullptr) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.CntCheckKeypairMatch, record.slot, AppOf(cnt), CntOf(cnt), keySpec, match);
  });
}

QE_API u32 SlotCntGetDevSignature(u32 cnt, u32 keySpec, void *request) {
  if (u32 rc = RemoteGuard(cnt, keySpec, request); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (request == nullptr) return SLOT_ERR_INVALID_ARG;
    u32 mode = 0;
    std::memcpy(&mode, static_cast<const u8 *>(request) + 3 * sizeof(u32), sizeof mode);
    if (mode != 0 && mode != 1 && mode != 0x7000) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.CntGetDevSignature, record.slot, AppOf(cnt), CntOf(cnt), keySpec, request);
  });
}

QE_API u32 SlotCntEnvImportAsymKey2(u32 cnt, u32 keySpec, u32 mode, BlkCntEnvelopeTag *env, const BlkAsymKeyTag *key) {
  if (u32 rc = RemoteGuard(cnt, keySpec, mode, env, key); rc != 0) return rc;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    if (mode > 2 || !KeySpecValid(keySpec) || env == nullptr) return SLOT_ERR_INVALID_ARG;
    const u32 slot = record.slot, app = AppOf(cnt), index = CntOf(cnt);
    const u32 first = CallFamily(record.funList.CntEnvImportAsymKey, slot, app, index, keySpec, mode,
                                 static_cast<const void *>(env), static_cast<const void *>(key));
    if (first == 0 || first == 0xE0616982 || env->wrapAlgorithm != kEnvelopeSm2Wrap) return first;
    // The token may take the SM2 ciphertext in the other order.
    const bool wrapped = env->selector != 0;
    const u8 *cipher = wrapped ? env->wrappedKey : env->keyPair;
    const u32 cipherLen = wrapped ? env->wrappedKeyLen : env->keyPairLen;
    if (cipher == nullptr || cipherLen < kSm2Overhead) return first;
    const std::vector<u8> reordered = Sm2OtherOrder(record, cipher, cipherLen);
    BlkCntEnvelopeTag copy = *env;
    (wrapped ? copy.wrappedKey : copy.keyPair) = reordered.data();
    // The first attempt used up the token's PIN state: the user is verified again.
    if (u32 rc = VerifyUserAgain(record, cnt & 0xFFFF); rc != 0) return rc;
    return CallFamily(record.funList.CntEnvImportAsymKey, slot, app, index, keySpec, mode,
                      static_cast<const void *>(&copy), static_cast<const void *>(key));
  });
}

QE_API u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 cnt, u32 keySpec, u32 mode, BlkCntEnvelopeTag *env,
                                              const BlkSmallAsymKeyTag *key) {
  FullKey full;
  if (key != nullptr)
    if (u32 rc = ConvertToBigAsymKey(key, &full.key); rc != 0) return rc;
  return SlotCntEnvImportAsymKey2(cnt, keySpec, mode, env, key != nullptr ? &full.key : nullptr);
}

QE_API u32 SlotCntEnvImportAsymKey(u32 cnt, u32 mode, BlkCntEnvelopeTag *env, const BlkSmallAsymKeyTag *key) {
  return SlotCntEnvImportAsymKeyWithKeySpec(cnt, 1, mode, env, key);
}
