// Turning a finished hash context into what the token signs: a plain digest (first generation), or a message
// that the token finishes hashing from the host's chaining value and shows before it signs (second
// generation). For SM2 keys Za is hashed exactly once: by the host when it hashes the leading blocks (the
// chaining value then includes it), otherwise by the token.
#include <cstring>

#include "common/asn1/qe_der.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_array.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_keys_internal.h"
#include "slot/platform/sign_data.h"
#include "token/shared/slot_result.h"
#include "token/common/token_records.h"
#include "token/fat/fat_token_cfg.h"

namespace qe::slot {

u32 ReadSignAbility(const BlkSlotRecordTag &record, SignAbility *ability) {
  // GM tokens sign digests only and take no DER data of their own.
  if (record.tokenType == TOKEN_TYPE_GM) {
    *ability = {true, false};
    return 0;
  }
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(record.slot, &cfg); rc != 0) return rc;
  // The confirm mode is 1 when the card cannot confirm on the token; the DER-to-token switch is the word
  // after it, which the Fat token configuration leaves 0.
  *ability = {(cfg->confirmMode & 1) != 0, cfg->reserved[0] != 0};
  return 0;
}

namespace {

constexpr u32 kZaLen = 32;

// A hash released when it goes out of scope.
struct ScopedHash {
  tinyHash_st *h = nullptr;
  ~ScopedHash() {
    if (h != nullptr) QeHashRelease(h);
  }
};

void MakePlain(BlkSlotSignDataTag &sign, u32 hashId) {
  sign.type = 1;
  sign.hashId = hashId;
  sign.charset = kNoCharset;
  sign.zaFlag = 0;
  std::memset(sign.signerId, 0, sizeof sign.signerId);
  sign.signerIdLen = 0;
  sign.digestLen = 0;
  sign.hashedCount = kSignDataComplete;
  sign.message = nullptr;
  sign.messageLen = 0;
  sign.hostHashableLen = 0;
  sign.text[0] = 0;
}

bool IsOneDerElement(const u8 *message, u32 len) {
  if (message == nullptr || len == 0 || message[0] != 0x30) return false;
  u16 tag = 0;
  u32 valueLen = 0, headerLen = 0;
  if (QeDerGetTagAndLen(message, len, &tag, &valueLen, &headerLen) != 0) return false;
  return static_cast<u64>(headerLen) + valueLen == len;
}

}  // namespace
}  // namespace qe::slot

using namespace qe::slot;

// Feeds Za of the signer id and the key into a running SM3 hash.
u32 SM2HashZa(tinyHash_st *hash, const u8 *signerId, u32 idLen, const BlkAsymKeyTag *key) {
  u32 alg = 0;
  if (u32 rc = QeHashGetAlgId(hash, &alg); rc != 0) return rc;
  if (alg != HASH_ALG_SM3 || idLen > sizeof BlkSlotSignDataTag::signerId) return SLOT_ERR_INVALID_ARG;
  char id[sizeof BlkSlotSignDataTag::signerId + 1] = {};
  std::memcpy(id, signerId, idLen);
  u8 za[kZaLen];
  if (u32 rc = QeSm2GetZa(id, key->body.sm2.x, key->body.sm2.y, za); rc != 0) return rc;
  return QeHashUpdate(hash, za, sizeof za);
}

u32 ParseSlotHashData(u32 slot, BlkSlotHashDataTag *context) {
  BlkSlotSignDataTag &sign = context->sign;
  if (sign.type != 0) return 0;
  const u32 size = context->data != nullptr ? QeArrayGetSize(context->data) : 0;
  if (size == 0) {
    MakePlain(sign, RuntimeHashId(context->hashId));
    return 0;
  }
  PFN_SlotParseSignData parse = SlotHooks().ParseSignData;
  if (parse == nullptr) return 0xE0600003;
  BlkSignDataParseTag parsed{};
  const auto *data = static_cast<const u8 *>(QeArrayGetData(context->data));
  if (u32 rc = parse(slot, RuntimeHashId(context->hashId), data, size, &parsed); rc != 0) return rc;
  // What the hook reports must lie inside the kept bytes.
  if (parsed.message != nullptr &&
      (parsed.message < data || parsed.messageLen > size || parsed.message - data > size - parsed.messageLen))
    return static_cast<u32>(QE_ERR_INVALID_DATA);
  sign.type = parsed.type;
  sign.hashId = RuntimeHashId(parsed.hashId);
  sign.charset = parsed.charset;
  sign.zaFlag = parsed.zaFlag;
  sign.signerIdLen = parsed.signerIdLen > sizeof sign.signerId ? sizeof sign.signerId : parsed.signerIdLen;
  std::memcpy(sign.signerId, parsed.signerId, sign.signerIdLen);
  sign.message = parsed.message;
  sign.messageLen = parsed.message != nullptr ? parsed.messageLen : 0;
  sign.hostHashableLen = parsed.hostHashableLen;
  std::memcpy(sign.text, parsed.text, sizeof sign.text);
  sign.text[sizeof sign.text - 1] = 0;
  sign.digestLen = 0;
  sign.hashedCount = kSignDataComplete;
  return 0;
}

u32 UpdateSlotSignData(u32 slot, BlkSlotHashDataTag *context, const BlkAsymKeyTag *key, u32 usage, u32 derToToken) {
  if (context->finished == 0) return SLOT_ERR_SIGN_DATA;
  if (context->prepared != 0) return 0;
  if (u32 rc = ParseSlotHashData(slot, context); rc != 0) return rc;
  BlkSlotSignDataTag &sign = context->sign;
  if ((usage & 0x2) == 0 || (derToToken == 0 && IsOneDerElement(sign.message, sign.messageLen))) {
    sign.type = 1;
    sign.charset = kNoCharset;
    sign.hostHashableLen = sign.messageLen;
    sign.text[0] = 0;
  }
  if (sign.type == 3) return SLOT_ERR_SIGN_DATA;
  u32 block = 0, digestLen = 0;
  if (u32 rc = QeHashGetInfo(context->host, &block, nullptr, &digestLen); rc != 0) return rc;
  if (digestLen > sizeof sign.digest || block == 0) return static_cast<u32>(QE_ERR_INVALID_DATA);
  const u32 za = key != nullptr && key->type == ASYM_ALG_SM2 && sign.zaFlag == 1 ? kZaLen : 0;

  if (sign.message == nullptr || sign.hostHashableLen >= sign.messageLen) {
    // The host hashes everything: a first-generation request of the complete digest.
    u8 digest[sizeof sign.digest];
    u32 length = digestLen;
    if (za != 0) {
      ScopedHash h;
      if (u32 rc = QeHashInit(&h.h, nullptr, RuntimeHashId(sign.hashId)); rc != 0) return rc;
      if (u32 rc = SM2HashZa(h.h, sign.signerId, sign.signerIdLen, key); rc != 0) return rc;
      if (sign.messageLen != 0)
        if (u32 rc = QeHashUpdate(h.h, sign.message, sign.messageLen); rc != 0) return rc;
      if (u32 rc = QeHashGetInfo(h.h, nullptr, nullptr, &length); rc != 0) return rc;
      if (u32 rc = QeHashFinal(h.h, digest); rc != 0) return rc;
    } else {
      std::memcpy(digest, context->value, digestLen);
    }
    MakePlain(sign, RuntimeHashId(context->hashId));
    std::memcpy(sign.digest, digest, length);
    sign.digestLen = length;
  } else {
    const u64 h = static_cast<u64>(sign.hostHashableLen) + za;
    if (h < block) {
      // The token hashes the whole message (and Za).
      sign.hashedCount = kSignDataComplete;
      sign.hostHashableLen = 0;
    } else {
      // The host hashes Za and the leading whole blocks; the chaining value includes Za.
      const u32 m = static_cast<u32>(h - h % block);
      const u32 k = m - za;
      ScopedHash hash;
      if (u32 rc = QeHashInit(&hash.h, nullptr, RuntimeHashId(sign.hashId)); rc != 0) return rc;
      if (za != 0)
        if (u32 rc = SM2HashZa(hash.h, sign.signerId, sign.signerIdLen, key); rc != 0) return rc;
      if (k != 0)
        if (u32 rc = QeHashUpdate(hash.h, sign.message, k); rc != 0) return rc;
      u32 count = 0;
      if (u32 rc = QeHashGetMidValue(hash.h, sign.digest, &count); rc != 0) return rc;
      sign.digestLen = digestLen;
      sign.hashedCount = m;
      sign.message += k;
      sign.messageLen -= k;
      sign.hostHashableLen -= k;
    }
  }
  context->prepared = 1;
  return 0;
}
