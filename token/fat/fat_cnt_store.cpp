/*
 * Keeps container records, key-pair used flags and public keys in the shared block in step with
 * the card. OpenContainer is the entry for work on one container: it yields the context and makes
 * sure the records are loaded, which CachedRecord and WriteRecord rely on without checking. A
 * record's key information then leads through PrivateKeyOf or PublicKeyOf to a key pair number,
 * and from there to a key file or a cached key. Bits in one shared flags word tell which caches
 * are valid, so each bit is set only after its data is in place.
 */
#include "token/fat/fat_cnt_store.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"
#include "token/funclist/container_info.h"

namespace qe::fat {

namespace {

constexpr u32 kInfoContainers = 40;
constexpr u32 kKeyPairFlagsFile = 353;
constexpr u32 kKeyPairFlags = shm::kRecordArea + 128;  // shared copy of the card's flags
constexpr u32 kPublicKeyCacheBit = 16;

u32 CacheFlags(const BlkFatInfoTag *ctx) { return Le32At(ctx->block + shm::kCacheFlags); }
void SetCacheFlags(BlkFatInfoTag *ctx, u32 flags) { PutLe32(ctx->block + shm::kCacheFlags, flags); }

// Key records follow the end of the layout, and k is 1-based: pair 1 lies directly at layout.end.
// The callers keep k within 1 to kCachedKeyPairs.
u8 *KeyRecord(BlkFatInfoTag *ctx, u32 k) { return ctx->block + ctx->layout.end + (k - 1) * shm::kKeyRecordSize; }

// Tokens that offer every key pair to every key spec when they support key usage.
bool SplitsDespiteKeyUsage(u32 slot) {
  u16 vid = 0, pid = 0;
  // A token whose ids cannot be read counts as not listed, so ChooseKeyPair then goes by keyUsage
  // alone.
  if (CosGetVidPid(slot, &vid, &pid) != 0) return false;
  return vid == 0x3C71 && (pid == 0xC025 || pid == 0xD025 || pid == 0xD03D);
}

}  // namespace

u32 LoadContainers(BlkFatInfoTag *ctx, u32 *count) {
  u8 info[shm::kInfoFileCacheSize];
  if (u32 rc = ReadInfoFile(ctx, info); rc != 0) return rc;
  // Records beyond the eighth have no room in the caches: the token is used with its first eight.
  const u32 n = std::min<u32>(info[kInfoContainers], kMaxContainers);
  *count = n;
  if ((CacheFlags(ctx) & shm::kCacheContainers) != 0 || n == 0) return 0;
  if (u32 rc = fatFileSelect(ctx, kContainerFile, nullptr, 3, nullptr); rc != 0) return rc;
  // This reads straight into the shared cache. The flag is set only afterwards, so a read that
  // fails midway leaves the records marked as not loaded and the next call fetches them again.
  if (u32 rc = fatFileRead(ctx, 0, n * kCntRecordSize, ctx->block + shm::kContainerCache); rc != 0) return rc;
  SetCacheFlags(ctx, CacheFlags(ctx) | shm::kCacheContainers);
  return 0;
}

u8 *CachedRecord(BlkFatInfoTag *ctx, u32 cnt) {
  return ctx->block + shm::kContainerCache + (cnt - 1) * kCntRecordSize;
}

u32 CertLengthOf(const u8 *info, u32 *length) {
  const u32 claimed = Le32At(info + kKiCertLen);
  if (!ContainerCertLengthFits(claimed)) return FAT_ERR_CERT;
  *length = claimed;
  return 0;
}

u32 OpenContainer(u32 slot, u32 app, u32 cnt, BlkFatInfoTag **ctx) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (u32 rc = fatGetInfoWithInit(slot, ctx); rc != 0) return rc;
  u32 n = 0;
  if (u32 rc = LoadContainers(*ctx, &n); rc != 0) return rc;
  // The index is checked before CachedRecord, which does no check of its own. A zero first byte
  // marks a record that is not in use.
  if (cnt == 0 || cnt > n || CachedRecord(*ctx, cnt)[0] == 0) return FAT_ERR_NO_CONTAINER;
  return 0;
}

u32 WriteRecord(BlkFatInfoTag *ctx, u32 cnt, const u8 next[kCntRecordSize]) {
  u8 *cached = CachedRecord(ctx, cnt);
  u32 span = kCntRecordSize;
  const u32 first = GetChangeOffset(next, cached, &span);
  if (span == 0) return 0;
  u32 rc = fatFileSelect(ctx, kContainerFile, nullptr, 3, nullptr);
  // Only the changed span goes out: for cnt 2 with a change from byte 100, the file offset is 1 *
  // 112 + 100 = 212.
  if (rc == 0) rc = fatFileWrite(ctx, (cnt - 1) * kCntRecordSize + first, span, next + first);
  if (rc != 0) {
    // The card may hold part of the write: the records are read again on their next use.
    SetCacheFlags(ctx, CacheFlags(ctx) & ~shm::kCacheContainers);
    return rc;
  }
  std::memcpy(cached + first, next + first, span);
  return 0;
}

// shared must hold what the card has at fileOffset, since the difference from it decides what is
// sent. On failure the shared copy stays unchanged, so a repeated call finds the same difference
// and writes it again.
u32 WriteTableArea(BlkFatInfoTag *ctx, u32 fileOffset, u8 *shared, const u8 *next, u32 len) {
  u32 span = len;
  const u32 first = GetChangeOffset(next, shared, &span);
  if (span == 0) return 0;
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatTableFile); rc != 0) return rc;
  if (u32 rc = CosWriteFile(ctx->slot, next + first, fileOffset + first, span); rc != 0) return rc;
  std::memcpy(shared + first, next + first, span);
  return 0;
}

u32 KeyPairsUsed(const BlkFatInfoTag *ctx) { return Le32At(ctx->block + kKeyPairFlags); }

u32 SetKeyPairUsed(BlkFatInfoTag *ctx, u32 k, bool used) {
  // The range check also keeps the shift below valid, as shifting a 32-bit value by 32 or more is
  // undefined.
  if (k == 0 || k > kMaxKeyPairs) return FAT_ERR_KEY_RANGE;
  const u32 bit = 1u << (k - 1);
  u8 next[4];
  PutLe32(next, used ? KeyPairsUsed(ctx) | bit : KeyPairsUsed(ctx) & ~bit);
  // Marking pair 10 sets bit 9, which lies in the second byte, so a single byte is written at file
  // offset 354.
  return WriteTableArea(ctx, kKeyPairFlagsFile, ctx->block + kKeyPairFlags, next, 4);
}

u32 KeyPairCount(const BlkFatInfoTag *ctx) { return std::min(ctx->layout.s, kMaxKeyPairs); }

u32 ChooseKeyPair(BlkFatInfoTag *ctx, u32 keySpec, u32 *k) {
  const u32 s = KeyPairCount(ctx);
  u32 first = 1, last = s;
  // With a split, key spec 2 takes the lower half and the other the upper half, which gets the
  // extra pair when s is odd. For s = 5 that is pairs 1 to 2 and 3 to 5. Without a split both
  // search 1 to s. An empty range, as with s = 0, skips the loop and ends in FAT_ERR_NO_FREE_ID.
  if (ctx->keyUsage != 1 || SplitsDespiteKeyUsage(ctx->slot)) {
    if (keySpec == 2) last = s / 2;
    else first = s / 2 + 1;
  }
  const u32 used = KeyPairsUsed(ctx);
  for (u32 i = first; i <= last; ++i) {
    if ((used >> (i - 1) & 1u) == 0) {
      *k = i;
      return 0;
    }
  }
  return FAT_ERR_NO_FREE_ID;
}

void DropPublicKey(BlkFatInfoTag *ctx, u32 k) {
  if (k == 0 || k > kCachedKeyPairs) return;
  // Pairs 1 to 16 use bits 16 to 31, so pair 3 is bit 18. Clearing the bit is enough, as
  // LoadPublicKey looks at it before using the record.
  SetCacheFlags(ctx, CacheFlags(ctx) & ~(1u << (kPublicKeyCacheBit + k - 1)));
}

void StorePublicKey(BlkFatInfoTag *ctx, u32 k, const BlkAsymKeyTag &key) {
  if (k == 0 || k > kCachedKeyPairs) return;
  // Only the public part is kept where every process of the user can read it.
  BlkAsymKeyTag copy{};
  copy.type = key.type;
  copy.length = key.length;
  if (key.type == ASYM_ALG_RSA) {
    // The copy stops before d, the first field left out. Because copy starts zeroed and is stored
    // whole, those fields are zero in the shared block and overwrite whatever the record held.
    std::memcpy(&copy.body.rsa, &key.body.rsa, offsetof(BlkRsaKeyTag, d));
  } else {
    std::memcpy(copy.body.sm2.x, key.body.sm2.x, sizeof copy.body.sm2.x);
    std::memcpy(copy.body.sm2.y, key.body.sm2.y, sizeof copy.body.sm2.y);
  }
  std::memcpy(KeyRecord(ctx, k), &copy, sizeof copy);
  SetCacheFlags(ctx, CacheFlags(ctx) | 1u << (kPublicKeyCacheBit + k - 1));
}

u32 LoadPublicKey(BlkFatInfoTag *ctx, u32 k, u32 keyBytes, BlkAsymKeyTag *out) {
  // k has to be at least 1, as PublicKeyOf delivers it. Pairs above 16 have no cache bit and are
  // read from the card each time. A cached key is returned without looking at keyBytes.
  if (k <= kCachedKeyPairs && (CacheFlags(ctx) >> (kPublicKeyCacheBit + k - 1) & 1u) != 0) {
    std::memcpy(out, KeyRecord(ctx, k), sizeof *out);
    return 0;
  }
  if (u32 rc = fatAssureCurrentCosFile(ctx, PublicKeyFile(k)); rc != 0) return rc;
  if (u32 rc = CosReadPubKey(ctx->slot, keyBytes, out); rc != 0) return rc;
  StorePublicKey(ctx, k, *out);
  return 0;
}

u32 PrivateKeyOf(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u16 *fid, u8 *alg) {
  const u8 *info = record + KeyInfoOffset(keySpec);
  if (info[kKiPrivate] == 0) return FAT_ERR_NOT_FOUND;
  // The pair number comes from card data, so it is checked before a file id is made of it. Pair 3
  // gives private key file 0x9002.
  const u32 k = info[kKiPair];
  if (k == 0 || k > KeyPairCount(ctx)) return FAT_ERR_KEY_RANGE;
  *fid = PrivateKeyFile(k);
  *alg = info[kKiAlg];
  return 0;
}

u32 PublicKeyOf(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u32 *k, u32 *keyBytes) {
  const u8 *info = record + KeyInfoOffset(keySpec);
  if (info[kKiPublic] == 0) return FAT_ERR_NOT_FOUND;
  *k = info[kKiPair];
  if (*k == 0 || *k > KeyPairCount(ctx)) return FAT_ERR_KEY_RANGE;
  *keyBytes = info[kKiAlg] == kKeyAlgSm2 ? 32 : info[kKiUnits] * 128u;
  return 0;
}

QE_API u32 _AssurePriKeyExist(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u16 *fid, u8 *alg) {
  if (ctx == nullptr || record == nullptr || fid == nullptr || alg == nullptr) return QE_ERR_INVALID_PARAM;
  return PrivateKeyOf(ctx, record, keySpec, fid, alg);
}

QE_API u32 GetPubKeyIndex(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u32 *k, u32 *keyBytes) {
  if (ctx == nullptr || record == nullptr || k == nullptr || keyBytes == nullptr) return QE_ERR_INVALID_PARAM;
  return PublicKeyOf(ctx, record, keySpec, k, keyBytes);
}

}  // namespace qe::fat
