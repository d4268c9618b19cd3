// Session keys of a Fat slot and their streaming cipher operations. The cipher runs on the card, with the key
// sent (wrapped) in the initialisation command or named by the card's reference; three-key triple DES runs on
// the host. Update hands the card whole blocks only and holds back what the final step needs: the partial
// block, or one whole block for a MAC or for a decryption whose padding is still to be removed.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_files_internal.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token_files.h"

using namespace qe::fat;

namespace {

// Bits of a record's flags. kInUse marks the record as taken; kRunning is set by a successful Init
// and stays until Final gets past its checks or the record is cleared.
constexpr u32 kInUse = 1, kRunning = 2;
constexpr u32 kErrKeyState = 0xE0603107;
constexpr u32 kNoContainer = 0xFFFF;
// Added to the key length to get the SM2 output size: a 16-byte key needs 16 + 114 = 130 bytes.
constexpr u32 kSm2WrapOverhead = 114;
constexpr u32 kModeEcb = 0, kModeCbc = 1, kModeMac = 4;

// What the card commands and the block arithmetic need per algorithm: code goes to the card, block
// and keyLen are bytes. FatSKeyOperationFinal works in 16-byte buffers, so a larger block would
// overrun them.
struct SymmInfo {
  u32 alg;
  u8 code;
  u32 block, keyLen;
};

// Code 0 is a valid entry (two-key triple DES), so an unknown algorithm must be recognised by the
// null from InfoOf, not by its code.
constexpr SymmInfo kSymm[] = {
    {SYMM_ALG_DES, 1, 8, 8},          {SYMM_ALG_3DES_2KEY, 0, 8, 16}, {SYMM_ALG_3DES_3KEY, 2, 8, 24},
    {SYMM_ALG_AES128, 5, 16, 16},     {SYMM_ALG_AES192, 6, 16, 24},   {SYMM_ALG_AES256, 7, 16, 32},
    {SYMM_ALG_SSF33, 3, 16, 16},      {SYMM_ALG_SM1, 4, 16, 16},      {SYMM_ALG_SM4, 8, 16, 16},
};

const SymmInfo *InfoOf(u32 alg) {
  for (const SymmInfo &s : kSymm)
    if (s.alg == alg) return &s;
  return nullptr;
}

// The record of keyId (1..16) in use by this application and container; 0xE0603005 for another id.
u32 RecordOf(BlkFatInfoTag *ctx, u32 app, u32 cnt, u32 keyId, BlkFatSKeyTag **rec) {
  if (keyId < 1 || keyId > kFatSessionKeys) return FAT_ERR_APP;
  BlkFatSKeyTag &r = ctx->sessionKeys[keyId - 1];
  // The id alone is not enough: application and container must equal those stored when the key was
  // made. A free record gives the same error as a foreign one.
  if ((r.flags & kInUse) == 0 || r.app != app || r.cnt != cnt) return kErrKeyState;
  *rec = &r;
  return 0;
}

// Zeroing the whole record also drops its flags, so wiping the key and freeing its id are a single
// step.
void Clear(BlkFatSKeyTag &r) { QeMemSafeClear(&r, sizeof r); }

// The key wrapped for an outside key: SM2 encryption, or the raw RSA public operation on a PKCS#1 type-2
// block. A short output gives the needed length and 0xE060300C.
u32 Wrap(const BlkAsymKeyTag *wrappingKey, const u8 *key, u32 keyLen, u8 *out, u32 *outLen) {
  if (outLen == nullptr) return FAT_ERR_PARAM;
  u32 needed = 0;
  if (wrappingKey->type == ASYM_ALG_SM2)
    needed = keyLen + kSm2WrapOverhead;
  else if (wrappingKey->type == ASYM_ALG_RSA)
    needed = wrappingKey->length;
  else
    return FAT_ERR_PARAM;
  // A null out asks for the length but still answers with the error code, so callers treat the
  // query as a failed call and pass the code on.
  if (out == nullptr || *outLen < needed) return *outLen = needed, FAT_ERR_SHORT_BUFFER;
  if (wrappingKey->type == ASYM_ALG_SM2) return QeAsymEnc(wrappingKey, key, keyLen, out, outLen);
  std::vector<u8> block(needed);
  u32 blockLen = needed;
  u32 rc = QePadding(key, keyLen, PADDING_PKCS1_TYPE2, needed, block.data(), &blockLen);
  if (rc == 0) rc = QeAsymEnc(wrappingKey, block.data(), blockLen, out, outLen);
  // The padded block contains the key in the clear, so it is wiped whether or not the encryption
  // worked.
  QeMemSafeClear(block.data(), needed);
  return rc;
}

// Words of the import description: method, wrapping key spec, algorithm.
struct ImportInfo {
  u32 method, keySpec, alg;
};
ImportInfo ReadImportInfo(const BlkSKeyImportInfoTag *info) {
  const u8 *p = reinterpret_cast<const u8 *>(info);
  return {Le32At(p + 8), Le32At(p + 12), Le32At(p + 16)};
}

// The host needs the key bytes themselves; a record with keyLen 0 goes to the card by its
// reference, whatever its algorithm.
bool OnHost(const BlkFatSKeyTag &r) { return r.alg == SYMM_ALG_3DES_3KEY && r.keyLen != 0; }

// Runs whole blocks through the operation: on the host for three-key triple DES, else on the card (final
// selects the card's final command). A MAC gives output only from the final step.
u32 RunBlocks(u32 slot, BlkFatSKeyTag &r, const SymmInfo &s, bool final, const u8 *in, u32 len, u8 *out,
              u32 *outLen) {
  if (!OnHost(r)) {
    return final ? CosSymmFinal(slot, s.code, in, len, out, outLen) : CosSymmUpdate(slot, s.code, in, len, out, outLen);
  }
  // Relies on the numbering set in FatSKeyOperationInit: 0 and 1 are ECB, 2 and 3 CBC, 4 MAC, with
  // the odd values decrypting. A MAC therefore runs as CBC encryption.
  const bool cbc = r.cardMode >= 2, decrypt = r.cardMode == 1 || r.cardMode == 3;
  std::vector<u8> result(len);
  u32 n = len;
  u32 rc = _QeSymmEncDec(r.alg, cbc, decrypt, r.key, cbc ? r.chain : nullptr, in, len, result.data(), &n);
  // CBC links calls through the last ciphertext block, which is the input when decrypting and the
  // output when encrypting. Without this step the next Update would restart from the old chain
  // value.
  if (rc == 0 && cbc && len >= s.block) std::memcpy(r.chain, (decrypt ? in : result.data()) + len - s.block, s.block);
  if (rc == 0) {
    const u8 *give = r.macMode ? r.chain : result.data();
    // The host MAC is the chain block after the last input, so a triple DES MAC gives 0 bytes from
    // updates and 8 from the final step.
    const u32 giveLen = r.macMode ? (final ? s.block : 0) : n;
    if (giveLen > *outLen) rc = FAT_ERR_SHORT_BUFFER;
    else if (giveLen != 0) std::memcpy(out, give, giveLen);
    *outLen = giveLen;
  }
  QeMemSafeClear(result.data(), len);
  return rc;
}

}  // namespace

namespace qe::fat {

// The search starts at 2 because id 1 is kept for import method 3, which leaves 15 of the 16
// records for created and plainly imported keys. Nothing is reserved here: until the caller sets
// kInUse, a second search finds the same id.
u32 FreeSessionKey(BlkFatInfoTag *ctx, u32 *keyId) {
  for (u32 id = 2; id <= kFatSessionKeys; ++id)
    if ((ctx->sessionKeys[id - 1].flags & kInUse) == 0) return *keyId = id, 0u;
  return FAT_ERR_NO_FREE_ID;
}

}  // namespace qe::fat

QE_API u32 SymmAlgId2CosAlgId(u32 alg, u8 *code) {
  const SymmInfo *s = InfoOf(alg);
  if (s == nullptr || code == nullptr) return FAT_ERR_PARAM;
  *code = s->code;
  return 0;
}

QE_API u32 FatSKeyCreate(u32 slot, u32 app, u32 cnt, u32 algorithm, u32, const BlkAsymKeyTag *wrappingKey, u8 *out,
                         u32 *outLen, u32 *keyId) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  const SymmInfo *s = InfoOf(algorithm);
  if (s == nullptr || keyId == nullptr) return FAT_ERR_PARAM;
  u32 id = 0;
  if (u32 rc = FreeSessionKey(ctx, &id); rc != 0) return rc;
  BlkFatSKeyTag &r = ctx->sessionKeys[id - 1];
  Clear(r);
  if (u32 rc = QeGetRand(r.key, s->keyLen); rc != 0) return Clear(r), rc;
  // A failed wrap, a length query included, discards the key just generated. The repeated call
  // with a large enough buffer therefore makes a new random key.
  if (wrappingKey != nullptr)
    if (u32 rc = Wrap(wrappingKey, r.key, s->keyLen, out, outLen); rc != 0) return Clear(r), rc;
  r.keyLen = s->keyLen;
  // kInUse is set only after generation and wrapping succeeded, so each earlier exit leaves the
  // record free.
  r.flags = kInUse;
  r.app = app, r.cnt = cnt, r.alg = algorithm;
  *keyId = id;
  return 0;
}

QE_API u32 FatSKeyExport(u32 slot, u32 app, u32 cnt, u32 keyId, u32 algorithm, const BlkAsymKeyTag *wrappingKey,
                         u8 *out, u32 *outLen) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  BlkFatSKeyTag *r = nullptr;
  if (u32 rc = RecordOf(ctx, app, cnt, keyId, &r); rc != 0) return rc;
  if (r->alg != algorithm) return kErrKeyState;
  // A record without key bytes has nothing to wrap on the host.
  if (r->keyLen == 0) return FAT_ERR_NOT_SUPPORTED;
  if (wrappingKey == nullptr) return FAT_ERR_PARAM;
  return Wrap(wrappingKey, r->key, r->keyLen, out, outLen);
}

QE_API u32 FatSKeyImport(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, const u8 *data, u32 len,
                         u32 *keyId) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (info == nullptr || keyId == nullptr || (data == nullptr && len != 0)) return FAT_ERR_PARAM;
  // The fields are read as little-endian words at byte offsets 8, 12 and 16; the first 8 bytes are
  // not looked at.
  const ImportInfo in = ReadImportInfo(info);
  const SymmInfo *s = InfoOf(in.alg);
  if ((in.method != 1 && in.method != 3) || s == nullptr) return FAT_ERR_PARAM;
  // With 0xFFFF there is no container to check, and the key spec is ignored.
  if (cnt != kNoContainer) {
    // The key set that would unwrap the key must hold a private key.
    if (in.keySpec != 1 && in.keySpec != 2) return FAT_ERR_PARAM;
    if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
    u16 privateFile = 0;
    u8 alg = 0;
    if (u32 rc = PrivateKeyOf(ctx, CachedRecord(ctx, cnt), in.keySpec, &privateFile, &alg); rc != 0) return rc;
  }
  u32 id = 1;
  // Method 1 takes data as the key itself, with no unwrapping, so its length must match exactly:
  // 16 bytes for SM4, 24 for three-key triple DES.
  if (in.method == 1) {
    if (len != s->keyLen) return FAT_ERR_PARAM;
    if (u32 rc = FreeSessionKey(ctx, &id); rc != 0) return rc;
    Clear(ctx->sessionKeys[id - 1]);
    std::memcpy(ctx->sessionKeys[id - 1].key, data, len);
    ctx->sessionKeys[id - 1].keyLen = len;
  } else {
    Clear(ctx->sessionKeys[0]);
    // The card-side import of hook [26] is not part of this edition.
    if (gc_blkCustFunFat.SessionKeyImport3 == nullptr) return QE_ERR_INVALID_DATA;
    return FAT_ERR_NOT_SUPPORTED;
  }
  BlkFatSKeyTag &r = ctx->sessionKeys[id - 1];
  r.flags = kInUse;
  r.app = app, r.cnt = cnt, r.alg = in.alg;
  *keyId = id;
  return 0;
}

QE_API u32 FatTokenSKeyFind(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, u32 *keyId) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (info == nullptr || keyId == nullptr) return FAT_ERR_PARAM;
  const ImportInfo in = ReadImportInfo(info);
  if (in.method != 3) return FAT_ERR_PARAM;
  // The card-side lookup of hook [27] is not part of this edition.
  if (gc_blkCustFunFat.SessionKeyFind == nullptr) return QE_ERR_INVALID_DATA;
  return FAT_ERR_NOT_SUPPORTED;
}

QE_API u32 FatSKeyDestroy(u32 slot, u32 app, u32 cnt, u32 keyId) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  BlkFatSKeyTag *r = nullptr;
  if (u32 rc = RecordOf(ctx, app, cnt, keyId, &r); rc != 0) return rc;
  // kRunning is not tested: destroying a key in mid-operation also drops its held bytes and chain
  // value.
  Clear(*r);
  return 0;
}

QE_API u32 FatSKeyOperationInit(u32 slot, u32 app, u32 cnt, u32 keyId, const void *params) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  if (params == nullptr) return FAT_ERR_PARAM;
  BlkFatSKeyParamTag p;
  std::memcpy(&p, params, sizeof p);
  BlkFatSKeyTag *r = nullptr;
  if (u32 rc = RecordOf(ctx, app, cnt, keyId, &r); rc != 0) return rc;
  // A second Init does not restart a running operation; it is refused until Final ends it or the
  // key is destroyed.
  if (r->alg != p.alg || (r->flags & kRunning) != 0) return kErrKeyState;
  const SymmInfo *s = InfoOf(r->alg);
  if (s == nullptr) return FAT_ERR_PARAM;
  u32 cardMode = 0;
  switch (p.mode) {
    // Direction 1 encrypts and any other value decrypts, which is also how r->direction is
    // normalised below. A MAC ignores the direction.
    case kModeEcb: cardMode = p.direction == 1 ? 0 : 1; break;
    case kModeCbc: cardMode = p.direction == 1 ? 2 : 3; break;
    case kModeMac: cardMode = 4; break;
    default: return FAT_ERR_PARAM;
  }
  // Only PKCS#5 or no padding is known to the final step: anything else is refused here, not padded with a
  // zero block later.
  if (p.padding > 1 || p.ivLen > sizeof p.iv) return FAT_ERR_PARAM;
  // ECB takes no IV, so one given by the caller is dropped instead of being passed on.
  const u32 ivLen = p.mode == kModeEcb ? 0 : p.ivLen;
  r->macMode = p.mode == kModeMac;
  r->direction = p.direction == 1 ? 1 : 0;
  r->padding = p.padding;
  r->cardMode = cardMode;
  r->heldLen = 0;
  QeMemSafeClear(r->held, sizeof r->held);
  QeMemSafeClear(r->chain, sizeof r->chain);
  if (OnHost(*r)) {
    // The host accepts one full block or no IV at all; without one the chain keeps the zeros
    // written above.
    if (ivLen != 0 && ivLen != s->block) return FAT_ERR_PARAM;
    std::memcpy(r->chain, p.iv, ivLen);
  } else {
    const u8 *key = r->keyLen != 0 ? r->key : nullptr;
    const u32 rc = CosSymmInit(slot, s->code, static_cast<u8>(r->cardRef), key, r->keyLen, static_cast<u8>(cardMode),
                               p.iv, ivLen);
    QeMemSafeClear(&p, sizeof p);
    if (rc != 0) return rc;
  }
  // Set last, so an Init that the card refused leaves the key ready for another try.
  r->flags |= kRunning;
  return 0;
}

QE_API u32 FatSKeyOperationUpdate(u32 slot, u32 app, u32 cnt, u32 keyId, const u8 *in, u32 inLen, u8 *out,
                                  u32 *outLen) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  BlkFatSKeyTag *r = nullptr;
  if (u32 rc = RecordOf(ctx, app, cnt, keyId, &r); rc != 0) return rc;
  if ((r->flags & kRunning) == 0) return kErrKeyState;
  if (outLen == nullptr && !r->macMode) return FAT_ERR_PARAM;
  if (in == nullptr && inLen != 0) return FAT_ERR_PARAM;
  // Empty input changes no state and returns before the held bytes are counted.
  if (inLen == 0) {
    if (outLen != nullptr) *outLen = 0;
    return 0;
  }
  // InfoOf cannot give null here: kRunning is set only after Init found the algorithm in the
  // table.
  const SymmInfo &s = *InfoOf(r->alg);
  // The sum is 64 bits wide because held bytes plus a length near 4 GiB would wrap in 32.
  const u64 total = u64{r->heldLen} + inLen;
  const u32 rest = static_cast<u32>(total % s.block);
  // On a block boundary the last block may be the one Final needs. Decrypting AES with padding, 32
  // bytes in total give 16 processed and 16 held; 36 give 32 processed and 4 held, since more
  // input must follow. Encryption holds nothing on a boundary, as Final then pads an empty
  // remainder.
  const bool keepBlock = rest == 0 && (r->macMode || (r->direction == 0 && r->padding == 1));
  const u32 heldBack = keepBlock ? static_cast<u32>(std::min<u64>(s.block, total)) : rest;
  const u64 processed = total - heldBack;
  // A MAC gives nothing before the final step.
  const u64 produced = r->macMode ? 0 : processed;
  if (produced > 0xFFFFFFFFu) return FAT_ERR_PARAM;
  if (!r->macMode) {
    // Both answers leave before the state changes, so the same input can be passed again with a
    // proper buffer.
    if (out == nullptr) return *outLen = static_cast<u32>(produced), 0u;
    if (*outLen < produced) return *outLen = static_cast<u32>(produced), FAT_ERR_SHORT_BUFFER;
  }
  // Held bytes come first, so the cipher sees the stream in order however the caller cut it. Being
  // a copy, the input also stays intact if out overlaps in.
  std::vector<u8> joined(r->held, r->held + r->heldLen);
  joined.insert(joined.end(), in, in + inLen);
  u32 got = static_cast<u32>(produced);
  u32 rc = 0;
  if (processed != 0) {
    u8 none[1];
    rc = RunBlocks(slot, *r, s, false, joined.data(), static_cast<u32>(processed), r->macMode ? none : out, &got);
  }
  // The held bytes are replaced only on success; after a failure the previous ones remain.
  if (rc == 0) {
    r->heldLen = heldBack;
    std::memcpy(r->held, joined.data() + processed, heldBack);
    if (outLen != nullptr) *outLen = r->macMode ? 0 : got;
  }
  QeMemSafeClear(joined.data(), static_cast<u32>(joined.size()));
  return rc;
}

QE_API u32 FatSKeyOperationFinal(u32 slot, u32 app, u32 cnt, u32 keyId, u8 *out, u32 *outLen) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = BeginFileOp(slot, app, &ctx); rc != 0) return rc;
  BlkFatSKeyTag *r = nullptr;
  if (u32 rc = RecordOf(ctx, app, cnt, keyId, &r); rc != 0) return rc;
  if ((r->flags & kRunning) == 0) return kErrKeyState;
  if (outLen == nullptr) return FAT_ERR_PARAM;
  const SymmInfo &s = *InfoOf(r->alg);
  // One block is an upper bound: removing the padding may make the real answer shorter. The query
  // leaves the operation running.
  if (out == nullptr) return *outLen = s.block, 0u;
  u8 block[16] = {};
  const bool pkcs5 = r->padding == 1 && !r->macMode;
  if (r->macMode || (pkcs5 && r->direction == 0)) {
    // Update keeps a full block back whenever the total is a multiple of the block size, so any
    // other held length means empty or incomplete input.
    if (r->heldLen != s.block) return FAT_ERR_PARAM;
    std::memcpy(block, r->held, s.block);
  } else if (pkcs5) {
    u32 n = s.block;
    // Held data is shorter than a block here, so padding fills exactly one: 5 held bytes of AES
    // get eleven bytes of value 11, and none held gives a full block of 16s.
    if (u32 rc = CipherPaddingPkcs5(s.block, r->held, r->heldLen, block, &n); rc != 0) return rc;
  } else {
    // Without padding, Update has already put out each whole block; leftover bytes are an error
    // and leave the operation running. The success path ends without a final command to the card.
    if (r->heldLen != 0) return FAT_ERR_PARAM;
    r->flags &= ~kRunning;
    *outLen = 0;
    return 0;
  }
  // The card's final answer cannot be asked for again: a buffer that may not hold it is refused first.
  if (*outLen < s.block) return *outLen = s.block, FAT_ERR_SHORT_BUFFER;
  u8 result[16];
  u32 resultLen = sizeof result;
  u32 rc = RunBlocks(slot, *r, s, true, block, s.block, result, &resultLen);
  // Cleared before the result is examined: the final step has been used up, so even a failure
  // needs a new Init.
  r->flags &= ~kRunning;
  r->heldLen = 0;
  QeMemSafeClear(r->held, sizeof r->held);
  if (rc == 0 && pkcs5 && r->direction == 0) {
    u8 plain[16];
    u32 n = sizeof plain;
    // The plaintext shrinks by the padding: a 16-byte block ending in five bytes of value 5 gives
    // 11. Bad padding returns an error with nothing written to out.
    rc = QePaddingRemove(result, resultLen, PADDING_PKCS5, s.block, plain, &n);
    if (rc == 0) std::memcpy(result, plain, n);
    resultLen = n;
    QeMemSafeClear(plain, sizeof plain);
  }
  if (rc == 0) {
    std::memcpy(out, result, resultLen);
    *outLen = resultLen;
  }
  QeMemSafeClear(block, sizeof block);
  QeMemSafeClear(result, sizeof result);
  return rc;
}

QE_API u32 HashAlgIdConvert(u32 hashId, u8 *code) {
  if (hashId > 15 || code == nullptr) return FAT_ERR_PARAM;
  *code = static_cast<u8>(hashId <= 2 ? hashId + 0xC1 : hashId + 0xBF);
  return 0;
}

namespace {

u32 HashCode(u32 slot, u32 hashId, u8 *code) {
  BlkFatInfoTag *ctx = nullptr;
  // The context itself is not used; the call is made for its result, so a slot that cannot be
  // initialised is reported ahead of a bad hash id.
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  return HashAlgIdConvert(hashId, code);
}

}  // namespace

// The hash id is converted anew in each of the three steps and none is remembered here, so callers
// must pass the same id from Init to Final.
QE_API u32 FatTokenHashInit(u32 slot, u32 hashId, const u8 *data, u32 len) {
  u8 code = 0;
  if (u32 rc = HashCode(slot, hashId, &code); rc != 0) return rc;
  return CosHashInit(slot, code, data, len);
}

QE_API u32 FatTokenHashUpdate(u32 slot, u32 hashId, const u8 *data, u32 len, void *out, void *outLen) {
  u8 code = 0;
  if (u32 rc = HashCode(slot, hashId, &code); rc != 0) return rc;
  return CosHashUpdate(slot, code, data, len, static_cast<u8 *>(out), static_cast<u32 *>(outLen));
}

QE_API u32 FatTokenHashFinal(u32 slot, u32 hashId, const u8 *data, u32 len, u8 *out, u32 *outLen) {
  u8 code = 0;
  if (u32 rc = HashCode(slot, hashId, &code); rc != 0) return rc;
  return CosHashFinal(slot, code, data, len, out, outLen);
}
