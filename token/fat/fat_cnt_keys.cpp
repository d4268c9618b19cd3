// Keys of a container's key set: generation on the card (confirmed with the token's button), import in the
// clear or in an envelope, certificates, public keys, key usage and pair match, and temporary key pairs.
// A key set changes its key pair only after the new pair is on the card: a refused or failed operation leaves
// the container and its old pair as they were.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_confirm.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"

using namespace qe::fat;

namespace {

constexpr u32 kCertStoreOffset = 0x99;
constexpr u32 kKeyAnswerRoom = 2048;

// Card key-generation code of an algorithm and size.
u8 GenerationCode(u32 algorithm, u32 bits) {
  // Each algorithm other than RSA gets the SM2 code, whatever the size. For RSA, sizes other than
  // 1024 and 4096 get 48, which UnitsOfCode turns back into 2 units.
  if (algorithm != ASYM_ALG_RSA) return 0x01;
  return bits == 1024 ? 16 : bits == 4096 ? 56 : 48;
}

// Units of 1024 bits for RSA (1, 2, 4), 1 for SM2.
void SetKeyKind(u8 *info, bool rsa, u32 units) {
  // The units argument counts only for RSA, so callers may pass whatever they computed for an SM2
  // key.
  info[kKiAlg] = rsa ? kKeyAlgRsa : kKeyAlgSm2;
  info[kKiUnits] = static_cast<u8>(rsa ? units : 1);
}

// The inverse of GenerationCode for RSA codes. The record's size is taken from the code sent to
// the card, not from the caller's bit count, so the two agree.
u32 UnitsOfCode(u8 code) { return code == 16 ? 1 : code == 56 ? 4 : 2; }

// After the new pair k is on the card: the record names it, k is marked used, the old pair is freed.
u32 TakeNewPair(BlkFatInfoTag *ctx, u32 cnt, const u8 *record, u32 keySpec, u32 k) {
  // The old pair number is read before WriteRecord replaces the record that names it. The old pair
  // is released last, so a failure in the earlier steps never frees a pair the container may still
  // need.
  const u32 old = CachedRecord(ctx, cnt)[KeyInfoOffset(keySpec) + kKiPair];
  if (u32 rc = WriteRecord(ctx, cnt, record); rc != 0) return rc;
  if (u32 rc = SetKeyPairUsed(ctx, k, true); rc != 0) return rc;
  // Pair number 0 means the key set had none. If old and new are the same number, freeing the old
  // one would release the pair just taken.
  if (old != 0 && old != k) {
    DropPublicKey(ctx, old);
    if (u32 rc = SetKeyPairUsed(ctx, old, false); rc != 0) return rc;
  }
  return 0;
}

// The card may have selected another file: the table file is selected again before its next use.
void ForgetSelection(BlkFatInfoTag *ctx) {
  const u16 none = 0;
  std::memcpy(ctx->block + shm::kSelectedFid, &none, 2);
}

u32 GenerateKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits, u32 param) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  // The adjustment may change only which pair is chosen. The record below is still updated under
  // the caller's own keySpec.
  u32 chooseSpec = keySpec;
  const u32 adjusted = gc_blkCustFunFat.AdjustKeySpec != nullptr
                           ? gc_blkCustFunFat.AdjustKeySpec(slot, cnt, algorithm, bits, param, &chooseSpec)
                           : PlatformAdjustKeySpecBeforeGenKey(slot, cnt, algorithm, bits, param, &chooseSpec);
  if (adjusted != 0) return adjusted;
  u32 k = 0;
  if (u32 rc = ChooseKeyPair(ctx, chooseSpec, &k); rc != 0) return rc;
  // The card is about to overwrite this pair's files, so a public key remembered for the pair
  // number must not outlive them.
  DropPublicKey(ctx, k);
  TokenConfirmation tip(slot, app, 12);
  if (u32 rc = tip.AskHook(12); rc != 0) return rc;
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  const u8 code = GenerationCode(algorithm, bits);
  BlkAsymKeyTag key{};
  // Generation may complete at once or report status 0x908B, in which case the public key arrives
  // through the confirmation's Wait and is parsed from that answer. Both ways end with rc and key
  // set for the common code below, and End runs on success and failure alike.
  u32 rc = CosGenKey(slot, PublicKeyFile(k), PrivateKeyFile(k), code, static_cast<u16>(param), &key);
  tip.StartDeadline();
  if (IsCardStatus(rc, 0x908B)) {
    std::vector<u8> answer(kKeyAnswerRoom);
    u32 got = kKeyAnswerRoom;
    rc = tip.Wait(answer.data(), &got);
    if (rc == 0 && got != 0) rc = PubKeyFromCos(answer.data(), got, &key);
    QeMemSafeClear(answer.data(), kKeyAnswerRoom);
  }
  tip.End();
  // Nothing has been written to the container's record yet, so a refusal or timeout leaves it
  // naming its old pair.
  if (rc != 0) {
    QeMemSafeClear(&key, sizeof key);
    return MapRefusal(rc);
  }
  // Changes are made on a local copy of the record, which keeps the key set's certificate fields
  // and the container's other key set as they were.
  u8 record[kCntRecordSize];
  std::memcpy(record, CachedRecord(ctx, cnt), kCntRecordSize);
  u8 *info = record + KeyInfoOffset(keySpec);
  info[kKiPublic] = 1;
  info[kKiPrivate] = 1;
  SetKeyKind(info, algorithm == ASYM_ALG_RSA, UnitsOfCode(code));
  info[kKiPair] = static_cast<u8>(k);
  u32 r = TakeNewPair(ctx, cnt, record, keySpec, k);
  if (r == 0) {
    fatSetEvent(ctx, kEventContent);
    // A generation that succeeded without returning a public key leaves length 0, and an empty key
    // must not be remembered for the pair.
    if (key.length != 0) StorePublicKey(ctx, k, key);
  }
  QeMemSafeClear(&key, sizeof key);
  return r;
}

u32 WriteCertificate(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 len) {
  if (cert == nullptr || len == 0) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u8 record[kCntRecordSize];
  std::memcpy(record, CachedRecord(ctx, cnt), kCntRecordSize);
  u8 *info = record + KeyInfoOffset(keySpec);
  // A key set holds one certificate, and an existing one is not overwritten: the caller gets
  // FAT_ERR_EXISTS.
  if (info[kKiCert] != 0) return FAT_ERR_EXISTS;
  u8 store[kFatCertStoreSize];
  // The store is edited in a copy. Byte 0 is the number of slots, offset 4 a 32-bit mask of units
  // in use, and slot c has its own unit mask at 8 * c and its certificate length at 8 * c + 4,
  // with c counted from 1. Length 0 marks a free slot, which is why an empty certificate is
  // refused above.
  std::memcpy(store, ctx->block + shm::kHeaderCopy + kCertStoreOffset, kFatCertStoreSize);
  const u32 slots = std::min<u32>(store[0], 8);
  u32 c = 0;
  for (u32 i = 1; i <= slots && c == 0; ++i)
    if (Le32At(store + 8 * i + 4) == 0) c = i;
  if (c == 0) return FAT_ERR_NO_FREE_ID;
  // Units not in use, from the first, until the certificate fits.
  const u32 inUse = Le32At(store + 4), unitSize = ctx->layout.unitSize;
  u32 mine = 0, left = len;
  // Units need not be adjacent. With units of 1024 bytes, units 0 and 2 in use and a 2500-byte
  // certificate, units 1, 3 and 4 are taken: mine becomes 0x1A and left falls from 2500 to 1476,
  // 452 and 0. The bound of 32 keeps the shift within the mask.
  for (u32 u = 0; u < ctx->layout.units && u < 32 && left != 0; ++u) {
    if (inUse >> u & 1u) continue;
    mine |= 1u << u;
    left -= std::min(left, unitSize);
  }
  // Running out of units leaves a remainder, and a unit size of 0 can hold nothing. Both are
  // refused before anything is written to the token.
  if (left != 0 || unitSize == 0) return FAT_ERR_NO_FREE_ID;
  PutLe32(store + 4, inUse | mine);
  PutLe32(store + 8 * c, mine);
  PutLe32(store + 8 * c + 4, len);
  info[kKiCert] = 1;
  info[kKiCertSlot] = static_cast<u8>(c);
  PutLe32(info + kKiCertLen, len);
  // The certificate and its store go out before the record, so the container does not name a slot
  // whose write failed.
  if (u32 rc = fatWriteCert(ctx, store, c, cert, len); rc != 0) return rc;
  if (u32 rc = WriteRecord(ctx, cnt, record); rc != 0) return rc;
  fatSetEvent(ctx, kEventContent);
  return 0;
}

// When the product's switch is 1, imported keys take their pair as if for key spec 2; the record
// is still filled in under the caller's key spec. Configuration errors other than
// QE_ERR_INVALID_DATA are reported as FAT_ERR_PARAM.
u32 ChooseForImport(BlkFatInfoTag *ctx, u32 keySpec, u32 *k) {
  BlkFatProductCfgTag product;
  if (u32 rc = GetProductConfig(&product); rc != 0) return rc == QE_ERR_INVALID_DATA ? rc : FAT_ERR_PARAM;
  return ChooseKeyPair(ctx, product.keySpecSwitch == 1 ? 2 : keySpec, k);
}

// The public half that comes with a private key: the RSA modulus and exponent, or the SM2 point (computed
// from d when the record has none). false when the record carries no usable public half.
bool PublicHalf(const BlkAsymKeyTag &key, BlkAsymKeyTag *pub) {
  *pub = BlkAsymKeyTag{};
  pub->type = key.type;
  pub->length = key.length;
  if (key.type == ASYM_ALG_RSA) {
    const BlkRsaKeyTag &r = key.body.rsa;
    // An exponent of 1 to 4 bytes and a modulus that is not all zero are required. The scan reads
    // key.length bytes, which WriteKey has already limited to 128, 256 or 512.
    if (r.eLen == 0 || r.eLen > 4 || std::all_of(r.n, r.n + key.length, [](u8 b) { return b == 0; })) return false;
    std::memcpy(pub->body.rsa.n, r.n, key.length);
    std::memcpy(pub->body.rsa.e, r.e, r.eLen);
    pub->body.rsa.eLen = r.eLen;
    return true;
  }
  const BlkSm2KeyBody &k = key.body.sm2;
  std::memcpy(pub->body.sm2.x, k.x, 32);
  std::memcpy(pub->body.sm2.y, k.y, 32);
  // An X of 32 zero bytes is taken as "no point given", and only then is the point computed from
  // the private value d.
  if (std::any_of(k.x, k.x + 32, [](u8 b) { return b != 0; })) return true;
  return QeSm2ExportPubKey(k.d, pub->body.sm2.x, pub->body.sm2.y) == 0;
}

// A key imported in the clear goes into a new pair; the key set then names that pair with what it holds: a
// private key together with its public half, or a public key alone.
u32 WriteKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 isPrivate) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  const bool rsa = key->type == ASYM_ALG_RSA;
  // For RSA the condition tests the three accepted modulus lengths in bytes; for other types it
  // only demands SM2.
  if (rsa ? key->length != 128 && key->length != 256 && key->length != 512 : key->type != ASYM_ALG_SM2)
    return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u32 k = 0;
  if (u32 rc = ChooseForImport(ctx, keySpec, &k); rc != 0) return rc;
  DropPublicKey(ctx, k);
  BlkAsymKeyTag pub{};
  // A private key without a usable public half is still imported, but the record then says that
  // the key set has no public key. For a public-key import pub stays empty and the caller's key is
  // written itself.
  const bool withPublic = !isPrivate || PublicHalf(*key, &pub);
  // The private key travels only through the protected path (the secure-messaging send hook).
  u32 rc = isPrivate ? CosWritePriKey(slot, PrivateKeyFile(k), key) : CosWritePubKey(slot, PublicKeyFile(k), key);
  if (rc == 0 && isPrivate && withPublic) rc = CosWritePubKey(slot, PublicKeyFile(k), &pub);
  // The selection is forgotten before rc is looked at, because a write that failed may have
  // changed the selected file too.
  ForgetSelection(ctx);
  if (rc != 0) return rc;
  u8 record[kCntRecordSize];
  std::memcpy(record, CachedRecord(ctx, cnt), kCntRecordSize);
  u8 *info = record + KeyInfoOffset(keySpec);
  info[kKiPublic] = withPublic ? 1 : 0;
  info[kKiPrivate] = isPrivate ? 1 : 0;
  info[kKiPair] = static_cast<u8>(k);
  // The length in bytes divided by 128 gives the units, so a 256-byte modulus is stored as 2.
  SetKeyKind(info, rsa, key->length / 128);
  if (u32 r = TakeNewPair(ctx, cnt, record, keySpec, k); r != 0) return r;
  fatSetEvent(ctx, kEventContent);
  return 0;
}

u32 ImportEnvelope(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 wrappingKeySpec, const BlkCosEnvelopeTag *envelope,
                   const BlkAsymKeyTag *pubKey) {
  if (envelope == nullptr) return QE_ERR_INVALID_PARAM;
  // The kind is checked before the card imports anything.
  u8 code;
  // The code chosen here serves only to record the key's kind and size after the import. For
  // example, kind 1 gives 48 and so RSA with 2 units, while kind 128 gives SM2.
  switch (envelope->kind) {
    case 0: code = 16; break;
    case 1: code = 48; break;
    case 2: code = 56; break;
    case 128: code = 0x01; break;
    default: return FAT_ERR_PARAM;
  }
  if (wrappingKeySpec > 2) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u16 wrapping = 0;
  // With wrapping key spec 0 the file id stays 0 and no container key is named for unwrapping. For
  // 1 or 2 the private key of that key set in the same container is used, so the set must already
  // have a pair.
  if (wrappingKeySpec != 0) {
    const u32 wk = CachedRecord(ctx, cnt)[KeyInfoOffset(wrappingKeySpec) + kKiPair];
    if (wk == 0) return FAT_ERR_NO_WRAPPING_KEY;
    wrapping = PrivateKeyFile(wk);
  }
  u32 k = 0;
  if (u32 rc = ChooseKeyPair(ctx, keySpec, &k); rc != 0) return rc;
  DropPublicKey(ctx, k);
  // On failure the function returns with the record untouched. Only after success does TakeNewPair
  // switch the key set over and free the pair it had before.
  if (u32 rc = CosEnvImportAsymKey(slot, wrapping, PublicKeyFile(k), PrivateKeyFile(k), envelope, pubKey); rc != 0)
    return rc;
  u8 record[kCntRecordSize];
  std::memcpy(record, CachedRecord(ctx, cnt), kCntRecordSize);
  u8 *info = record + KeyInfoOffset(keySpec);
  info[kKiPublic] = 1;
  info[kKiPrivate] = 1;
  info[kKiPair] = static_cast<u8>(k);
  SetKeyKind(info, code != 0x01, UnitsOfCode(code));
  if (u32 r = TakeNewPair(ctx, cnt, record, keySpec, k); r != 0) return r;
  fatSetEvent(ctx, kEventContent);
  return 0;
}

// A container's key set with a public key: its pair number and key length.
u32 OpenPublicKey(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkFatInfoTag **ctx, u32 *k, u32 *keyBytes) {
  if (u32 rc = OpenContainer(slot, app, cnt, ctx); rc != 0) return rc;
  return PublicKeyOf(*ctx, CachedRecord(*ctx, cnt), keySpec, k, keyBytes);
}

}  // namespace

QE_API u32 FatCntGenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits, u32 param) {
  return GenerateKey(slot, app, cnt, keySpec, algorithm, bits, param);
}

QE_API u32 FatCntWriteCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 len) {
  return WriteCertificate(slot, app, cnt, keySpec, cert, len);
}

QE_API u32 FatCntReadCert(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  const u8 *info = CachedRecord(ctx, cnt) + KeyInfoOffset(keySpec);
  if (info[kKiCert] == 0) return FAT_ERR_CERT;
  u32 length = 0;
  if (u32 rc = CertLengthOf(info, &length); rc != 0) return rc;
  // A null buffer asks for the length and succeeds, while a buffer that is too small fails and
  // also reports the length. Neither case reads the certificate itself from the token.
  if (out == nullptr) return *len = length, 0u;
  if (*len < length) return *len = length, FAT_ERR_SHORT_BUFFER;
  if (u32 rc = fatReadCert(ctx, info[kKiCertSlot], out, length); rc != 0) return rc;
  *len = length;
  return 0;
}

QE_API u32 FatCntReadPubKey(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkAsymKeyTag *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 k = 0, keyBytes = 0;
  if (u32 rc = OpenPublicKey(slot, app, cnt, keySpec, &ctx, &k, &keyBytes); rc != 0) return rc;
  return LoadPublicKey(ctx, k, keyBytes, out);
}

QE_API u32 FatCntReadEncryptedPubKey(u32 slot, u32 app, const u32 *list, const void *params, u8 *out, u32 *outLen) {
  if (list == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  const u32 n = list[0];
  // Two key specs per container bound the list, and the same limit is the size of fids, so the
  // check must come before the loop.
  if (n == 0 || n > 2 * kMaxContainers) return FAT_ERR_PARAM;
  u16 fids[2 * kMaxContainers];
  BlkFatInfoTag *ctx = nullptr;
  for (u32 i = 0; i < n; ++i) {
    // Entries follow the count as pairs: entry 0 is at list[1] and list[2], entry 1 at list[3] and
    // list[4]. One entry that cannot be resolved fails the whole request before the card is asked
    // to encipher anything.
    const u32 cnt = list[1 + 2 * i], keySpec = list[2 + 2 * i];
    if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
    u32 k = 0, keyBytes = 0;
    if (u32 rc = PublicKeyOf(ctx, CachedRecord(ctx, cnt), keySpec, &k, &keyBytes); rc != 0) return rc;
    fids[i] = PublicKeyFile(k);
  }
  const auto *spec = static_cast<const BlkFatEncPubKeySpecTag *>(params);
  return CosReadEncryptedPubKey(slot, n, fids, spec != nullptr ? spec->spec : nullptr,
                                spec != nullptr ? spec->specLen : 0, out, outLen);
}

QE_API u32 FatCntWriteAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 isPrivate) {
  return WriteKey(slot, app, cnt, keySpec, key, isPrivate);
}

QE_API u32 FatCntEnvImportAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 wrappingKeySpec, const void *envelope,
                                  const void *params) {
  return ImportEnvelope(slot, app, cnt, keySpec, wrappingKeySpec, static_cast<const BlkCosEnvelopeTag *>(envelope),
                        static_cast<const BlkAsymKeyTag *>(params));
}

QE_API u32 FatCntReadKeyUsage(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *usage) {
  if (usage == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 k = 0, keyBytes = 0;
  if (u32 rc = OpenPublicKey(slot, app, cnt, keySpec, &ctx, &k, &keyBytes); rc != 0) return rc;
  // Key usage is read only when the token's context marks it as supported, and the output is left
  // unset otherwise.
  if (ctx->keyUsage != 1) return FAT_ERR_NOT_SUPPORTED;
  u8 scratch = 0, value = 0;
  if (u32 rc = CosReadKeyAttr(slot, PublicKeyFile(k), &scratch, &value); rc != 0) return rc;
  *usage = value;
  return 0;
}

QE_API u32 FatCntCheckKeypairMatch(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *match) {
  if (match == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 k = 0, keyBytes = 0;
  if (u32 rc = OpenPublicKey(slot, app, cnt, keySpec, &ctx, &k, &keyBytes); rc != 0) return rc;
  *match = 0;
  // Success from the card is what counts as a match. A mismatch or a failed command both return
  // the card's error with *match at 0, so the caller has to look at the return value too.
  if (u32 rc = CosCheckKeyPairMatch(slot, PublicKeyFile(k), PrivateKeyFile(k)); rc != 0) return rc;
  *match = 1;
  return 0;
}

QE_API u32 FatTokenGenTempKey(u32 slot, u32 algorithm, u32 bits, BlkAsymKeyTag *out) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // File ids 0 and 0 name no stored pair, so no container record or pair table changes, and the
  // public key is handed to the caller. The context is fetched only to make sure the slot has one.
  return CosGenKey(slot, 0, 0, GenerationCode(algorithm, bits), 0, out);
}
