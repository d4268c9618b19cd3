// The token's one implicit application and its container records: list, find, create, delete and describe.
#include <cstring>
#include <vector>

#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_confirm.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"
#include "token/funclist/container_info.h"

using namespace qe::fat;

namespace {

constexpr u32 FAT_ERR_NO_SUCH_NAME = 0xE0603104;
// The two sets of names stand for the same codes; the build stops if one of them is changed alone.
static_assert(FAT_ERR_CERT == kFatBadCertData && FAT_ERR_CHAIN == kFatBadObjectSize);
// Position within the header, right behind the two format mark bytes at 0x97 and 0x98.
constexpr u32 kCertStoreOffset = 0x99;
constexpr u32 kIndexedProduct = 0x59524B42;
// Bits 1 and 2 of the same flags word choose the key sets these actions apply to.
constexpr u32 kDeletePublicOnly = 0x1000, kDeletePrivateOnly = 0x2000, kDeleteCert = 0x10, kDeletePair = 0x20;

u32 CheckedContext(u32 slot, BlkFatInfoTag **ctx) { return fatGetInfoWithInit(slot, ctx); }

// The record's name: up to 64 bytes, a name of 64 bytes has no terminator.
u32 NameLength(const u8 *record) { return static_cast<u32>(strnlen(reinterpret_cast<const char *>(record), kCntNameSize)); }

// A caller's name of 1 to 64 bytes; 0 when it is empty or longer.
u32 CallerName(const char *name) {
  // Looking at 65 bytes is enough to tell a name of exactly 64, which is accepted, from a longer
  // one, which gives 0.
  if (name == nullptr) return 0;
  const u32 n = static_cast<u32>(strnlen(name, kCntNameSize + 1));
  return n > kCntNameSize ? 0 : n;
}

// The records must be loaded before CachedRecord is used, so listing, finding and creating begin
// here. The count returned is the highest record index, free records included.
u32 OpenApp(u32 slot, u32 app, BlkFatInfoTag **ctx, u32 *n) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (u32 rc = CheckedContext(slot, ctx); rc != 0) return rc;
  return LoadContainers(*ctx, n);
}

// The attribute sizes are stored in the order certificate, public, private. An RSA key of 2 units
// is reported as 2048 bits; for an unknown algorithm bits stays at the caller's zero.
u32 FillAttr(const u8 *info, const u8 *attr, BlkCntAttrTag &out) {
  out.flags = (info[kKiPublic] ? 1u : 0u) | (info[kKiPrivate] ? 2u : 0u) | (info[kKiCert] ? 4u : 0u);
  out.algorithm = info[kKiAlg];
  if (info[kKiAlg] == kKeyAlgRsa) out.bits = info[kKiUnits] * 1024u;
  else if (info[kKiAlg] == kKeyAlgSm2) out.bits = 256;
  out.publicAttr = Le32At(attr + 4);
  out.privateAttr = Le32At(attr + 8);
  out.certAttr = Le32At(attr);
  // The stored attribute objects' sizes come from the card's record: one no object can have is bad card data,
  // answered with the code of the family's other object sizes.
  for (u32 size : {out.publicAttr, out.privateAttr, out.certAttr})
    if (!TokenObjectLengthFits(size)) return FAT_ERR_CHAIN;
  return CertLengthOf(info, &out.certLen);
}

// Deletes the object files of a key set; a file that is already gone changes nothing.
void DeleteObjectFile(BlkFatInfoTag *ctx, u16 fid) {
  // The file may be stored under either type, so the second is tried only when the first delete
  // fails. The result is dropped on purpose.
  for (u32 type : {1u, 2u})
    if (fatFileDelete(ctx, fid, type) == 0) return;
}

// The erase of key files and certificate units runs inside the confirmation on the token.
u32 EraseOnCard(BlkFatInfoTag *ctx, u32 k, const std::vector<u16> &ranges) {
  TokenConfirmation tip(ctx->slot, 0, 5);
  tip.SetRetries(2);
  // The hook is asked before anything is sent, so a refusal here leaves the card unchanged.
  if (u32 rc = tip.AskHook(5); rc != 0) return rc;
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatCertFile); rc != 0) return rc;
  // File id 0 says that no key pair is to be erased, which is the case when only a certificate
  // goes.
  const u16 pub = k != 0 ? PublicKeyFile(k) : 0, pri = k != 0 ? PrivateKeyFile(k) : 0;
  // The list holds offset and length in turn, so the number of ranges is half its size.
  u32 rc = CosEraseCert(ctx->slot, pub, pri, ranges.data(), static_cast<u32>(ranges.size() / 2), nullptr, nullptr);
  tip.StartDeadline();
  // Only this status means the card is waiting for the user. Success and other errors pass on
  // without a wait.
  if (IsCardStatus(rc, 0x9083)) rc = tip.Wait();
  return MapRefusal(rc);
}

// One key set's part of a deletion. The pointers lead into copies owned by Delete, so changes to
// record and store reach the card only through WriteRecordAndStore.
struct KeySetWork {
  BlkFatInfoTag *ctx;
  u32 cnt, keySpec;
  u8 *info, *attr;     // in the working record
  u8 *store;           // working copy of the certificate-store record
  bool changed = false;
  u8 certSlot = 0;     // the certificate slot emptied
};

// Runs in three stages: check the stored values, erase on the card where that is needed, then
// clear the working record. An error in the first two leaves changed at false, and Delete then
// drops the copies.
u32 DeleteKeySet(KeySetWork &w, u32 flags) {
  BlkFatInfoTag *ctx = w.ctx;
  u8 *info = w.info, *attr = w.attr;
  // Key set 2 of container 3 gives 0x0202, so its object files are 0x5202 for the public key,
  // 0x6202 for the private key and 0x7202 for the certificate.
  const u16 objectIndex = static_cast<u16>(w.keySpec << 8 | (w.cnt - 1));
  const bool hasPublic = info[kKiPublic] != 0, hasPrivate = info[kKiPrivate] != 0;
  const bool hasCert = Le32At(info + kKiCertLen) != 0;
  // Removing one half of a pair removes that half; a key set that has only that half goes as a whole.
  const bool publicOnly = (flags & kDeletePublicOnly) != 0;
  if (publicOnly || (flags & kDeletePrivateOnly) != 0) {
    // If both bits are set, the public half is the one taken. When the wanted half is missing but
    // the other exists, these flags alone delete nothing and the call succeeds.
    const bool other = publicOnly ? hasPrivate : hasPublic, mine = publicOnly ? hasPublic : hasPrivate;
    if (!other) {
      flags = kDeletePair | (hasCert ? kDeleteCert : 0);
    } else if (mine) {
      const u32 field = publicOnly ? kKiPublic : kKiPrivate;
      if (info[field] & 2) DeleteObjectFile(ctx, static_cast<u16>((publicOnly ? 0x5000 : 0x6000) | objectIndex));
      info[field] = 0;
      PutLe32(attr + (publicOnly ? 4 : 8), 0);
      // The pair number stays in the record and marked as used, because the other half still needs
      // it.
      w.changed = true;
      return 0;
    }
  }
  if ((flags & (kDeletePair | kDeleteCert)) == 0) return 0;
  // The flags are kept because the fields are cleared below, before the object files they announce
  // are deleted.
  const u8 infoBefore[2] = {info[kKiPublic], info[kKiPrivate]}, certFlags = info[kKiCert];
  u32 k = 0;
  if ((flags & kDeletePair) != 0 && info[kKiPair] != 0) {
    // Pair numbers start at 1, so 0 means no pair. The number comes from the card and is checked
    // before file ids are derived from it.
    k = info[kKiPair];
    if (k > KeyPairCount(ctx)) return FAT_ERR_KEY_RANGE;
  }
  std::vector<u16> ranges;
  u32 certSlot = 0;
  if ((flags & kDeleteCert) != 0 && hasCert) {
    certSlot = info[kKiCertSlot];
    // Slot 0 of the store is its head, with the count in the first byte and the mask of used units
    // at offset 4. Entries 1 to 8 follow with 8 bytes each, and an entry whose second word is 0 is
    // empty.
    if (certSlot == 0 || certSlot > w.store[0] || certSlot > 8 || Le32At(w.store + 8 * certSlot + 4) == 0)
      return FAT_ERR_CERT;
    const u32 units = Le32At(w.store + 8 * certSlot), unitSize = ctx->layout.unitSize;
    // Each bit of the mask is one unit of the certificate file. With a unit size of 1024, mask 0x5
    // gives the pairs 0, 1024 and 2048, 1024.
    for (u32 i = 0; i < 32; ++i) {
      if ((units >> i & 1u) == 0) continue;
      ranges.push_back(static_cast<u16>(i * unitSize));
      ranges.push_back(static_cast<u16>(unitSize));
    }
    // Frees only this certificate's units: used units 0x7 without 0x5 leave 0x2. This changes the
    // working copy.
    PutLe32(w.store + 4, Le32At(w.store + 4) & ~units);
    // This one is changed in the shared block at once, even if the erase below is then refused.
    PutLe32(ctx->block + shm::kLoadedCerts, Le32At(ctx->block + shm::kLoadedCerts) & ~units);
  }
  // Keys together with a certificate are erased on the card at any version, one of them alone only
  // from version 0x0202. A token of version 0x0201 that loses just a certificate has only its
  // table entries cleared, without a confirmation.
  const bool askCard = (k != 0 && !ranges.empty()) || ((k != 0 || !ranges.empty()) && ctx->version >= 0x0202);
  if (askCard)
    if (u32 rc = EraseOnCard(ctx, k, ranges); rc != 0) return rc;
  if (k != 0) {
    DropPublicKey(ctx, k);
    for (u32 field : {kKiPublic, kKiPrivate, kKiUnits, kKiAlg, kKiPair}) info[field] = 0;
  }
  // The slot is released only after a needed erase has succeeded, and its number is handed to
  // Delete for the certificate index.
  if (certSlot != 0) {
    w.certSlot = static_cast<u8>(certSlot);
    std::memset(w.store + 8 * certSlot, 0, 8);
    info[kKiCert] = 0;
    info[kKiCertSlot] = 0;
    PutLe32(info + kKiCertLen, 0);
  }
  w.changed = true;
  // Object files of the key set (their loss only leaves unused space).
  if ((flags & kDeletePair) != 0) {
    if (infoBefore[0] & 2) DeleteObjectFile(ctx, 0x5000 | objectIndex);
    if (infoBefore[1] & 2) DeleteObjectFile(ctx, 0x6000 | objectIndex);
    PutLe32(attr + 4, 0);
    PutLe32(attr + 8, 0);
  }
  if ((flags & kDeleteCert) != 0) {
    if (certFlags & 2) DeleteObjectFile(ctx, 0x7000 | objectIndex);
    PutLe32(attr, 0);
  }
  // With pair and certificate both gone, the whole 12-byte entries are zeroed, including bytes not
  // cleared one by one above.
  if ((flags & (kDeletePair | kDeleteCert)) == (kDeletePair | kDeleteCert)) {
    std::memset(info, 0, 12);
    std::memset(attr, 0, 12);
  }
  // Releasing the pair number comes last. If it fails, changed is already set, so Delete still
  // counts the event.
  if (k != 0) return SetKeyPairUsed(ctx, k, false);
  return 0;
}

// The record goes first; if that write fails, the store is not touched.
u32 WriteRecordAndStore(BlkFatInfoTag *ctx, u32 cnt, const u8 *record, const u8 *store) {
  if (u32 rc = WriteRecord(ctx, cnt, record); rc != 0) return rc;
  u8 *sharedStore = ctx->block + shm::kHeaderCopy + kCertStoreOffset;
  return WriteTableArea(ctx, kCertStoreOffset, sharedStore, store, kFatCertStoreSize);
}

u32 Delete(u32 slot, u32 app, u32 cnt, u32 flags) {
  // Allows the two key set bits and the four action bits, together 0x3033; any other bit is
  // refused before the token is accessed.
  if ((flags & ~0x3033u) != 0) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u8 record[kCntRecordSize], store[kFatCertStoreSize];
  // Working on copies keeps the cached record and store intact when a step fails.
  std::memcpy(record, CachedRecord(ctx, cnt), kCntRecordSize);
  std::memcpy(store, ctx->block + shm::kHeaderCopy + kCertStoreOffset, kFatCertStoreSize);
  bool changed = false;
  u8 emptied[2] = {};
  // Key set 2 is handled first. With flags 0x31 only key set 1 loses its pair and certificate.
  for (u32 keySpec : {2u, 1u}) {
    if ((flags & keySpec) == 0) continue;
    KeySetWork w{ctx, cnt, keySpec, record + KeyInfoOffset(keySpec), record + KeyAttrOffset(keySpec), store};
    u32 rc = DeleteKeySet(w, flags & ~3u);
    changed = changed || w.changed;
    emptied[keySpec - 1] = w.certSlot;
    // The first key set is written as soon as it is done, so a refusal for key set 1 cannot leave
    // erased keys of key set 2 still listed in the record.
    if (rc == 0 && keySpec == 2) rc = WriteRecordAndStore(ctx, cnt, record, store);
    if (rc != 0) {
      // Work already done counts as a content change even though the call fails.
      if (changed) fatSetEvent(ctx, kEventContent);
      return rc;
    }
  }
  // Only the full deletion of both key sets clears the name as well, and a record whose first byte
  // is 0 is free again. Any other combination keeps the container, even an empty one.
  if (flags == 0x33) std::memset(record, 0, kCntRecordSize);
  u32 rc = WriteRecordAndStore(ctx, cnt, record, store);
  // Only the product that keeps a certificate index loses the entries of the deleted certificates.
  if (rc == 0 && ctx->productCode == kIndexedProduct) rc = CertIndexRemove(ctx, emptied, 2);
  // Counted even when the write failed, since keys or certificates may already be gone from the
  // card.
  fatSetEvent(ctx, kEventContent);
  return rc;
}

}  // namespace

// There is just one application, so nothing is created: the arguments are ignored and the handle
// is 0. The call fails only if the token has no table or no context.
QE_API u32 FatAppCreate(u32 slot, const char *, const u8 *, u32, u32, const u8 *, u32, u32, u32, u32 *app) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = CheckedContext(slot, &ctx); rc != 0) return rc;
  if (app != nullptr) *app = 0;
  return 0;
}

// Answers only whether the table is usable; name buffer and length are left as they were.
QE_API u32 FatAppEnum(u32 slot, char *, u32 *) {
  BlkFatInfoTag *ctx = nullptr;
  return CheckedContext(slot, &ctx);
}

// Removes nothing; containers stay until FatCntDelete takes them.
QE_API u32 FatAppDelete(u32 slot, const char *) {
  BlkFatInfoTag *ctx = nullptr;
  return CheckedContext(slot, &ctx);
}

// The name is not compared, so each name opens the same application.
QE_API u32 FatAppOpen(u32 slot, const char *, u32 *app) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = CheckedContext(slot, &ctx); rc != 0) return rc;
  if (app != nullptr) *app = 0;
  return 0;
}

QE_API u32 FatAppGetId(u32 slot, u32 id, u32 *app) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = CheckedContext(slot, &ctx); rc != 0) return rc;
  if (id != 0 && id != 255) return QE_ERR_INVALID_PARAM;
  if (app != nullptr) *app = 0;
  return 0;
}

// Opening reserves nothing, so there is nothing to release beyond checking the handle and the
// token.
QE_API u32 FatAppClose(u32 slot, u32 app) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  return CheckedContext(slot, &ctx);
}

QE_API u32 FatAppClearSecureState(u32 slot, u32 app) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = CheckedContext(slot, &ctx); rc != 0) return rc;
  // The rights are revoked before the cached PIN is overwritten with zeros, so an error from the
  // cache does not stop the revocation.
  qe::fat::RevokeUserRights(ctx);
  const u8 none[72] = {};
  return FatTokenCachePinSet(slot, app, 1, none);
}

// Answers with this fixed code and writes nothing to the output.
QE_API u32 FatAppGetInfo(u32, u32, void *) { return 0xFFFFFFFF; }

QE_API u32 FatCntGetId(u32 slot, u32 app, u32 cnt, u32 *id) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  if (id != nullptr) *id = 0;
  return 0;
}

// The indices are those of the records and may have gaps: with records 1 and 3 in use the list is
// 1, 3.
QE_API u32 FatCntList(u32 slot, u32 app, u32 *indices, u32 *count) {
  if (count == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 n = 0;
  if (u32 rc = OpenApp(slot, app, &ctx, &n); rc != 0) return rc;
  u32 found[kMaxContainers], used = 0;
  for (u32 i = 1; i <= n; ++i)
    if (CachedRecord(ctx, i)[0] != 0) found[used++] = i;
  // Without a buffer the call reports the number of entries needed, and a buffer that is too short
  // gets the same number together with the error.
  if (indices == nullptr) return *count = used, 0u;
  if (*count < used) return *count = used, FAT_ERR_SHORT_BUFFER;
  std::memcpy(indices, found, used * sizeof(u32));
  *count = used;
  return 0;
}

// The names follow one another, each with its terminator, and one more zero ends the list: AB and
// C need 3 + 2 + 1 = 6 bytes. A null buffer only asks for that length; on FAT_ERR_FULL the length
// is not updated.
QE_API u32 FatCntListName(u32 slot, u32 app, char *names, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 n = 0;
  if (u32 rc = OpenApp(slot, app, &ctx, &n); rc != 0) return rc;
  const u32 room = names != nullptr ? *len : 0;
  if (names != nullptr) std::memset(names, 0, room);
  u32 at = 0;
  for (u32 i = 1; i <= n; ++i) {
    const u8 *record = CachedRecord(ctx, i);
    const u32 nameLen = NameLength(record);
    if (nameLen == 0) continue;
    if (names != nullptr) {
      // The two extra bytes are this name's terminator and the end of the list. The test also
      // keeps at below room, so the subtraction cannot wrap in the next round.
      if (room - at < nameLen + 2) return FAT_ERR_FULL;
      std::memcpy(names + at, record, nameLen);
    }
    at += nameLen + 1;
  }
  if (names != nullptr) {
    // Matters for a token without containers, where even the closing zero needs one byte of room.
    if (at >= room) return FAT_ERR_FULL;
    names[at] = 0;
  }
  *len = at + 1;
  return 0;
}

QE_API u32 FatCntFind(u32 slot, u32 app, const char *name, u32 *cnt) {
  if (cnt == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 n = 0;
  if (u32 rc = OpenApp(slot, app, &ctx, &n); rc != 0) return rc;
  // The empty name finds the first free record, as the family always answered it (the slot layer refuses an
  // empty name before it asks). Any other name finds only a record in use with exactly that name: one of 64
  // bytes or more is not taken for another that shares its first 64.
  if (name != nullptr && name[0] == '\0') {
    for (u32 i = 1; i <= n; ++i) {
      if (CachedRecord(ctx, i)[0] == 0) {
        *cnt = i;
        return 0;
      }
    }
    return FAT_ERR_NO_SUCH_NAME;
  }
  // A null name and one over 64 bytes both give length 0 and so match no record.
  const u32 nameLen = CallerName(name);
  if (nameLen == 0) return FAT_ERR_NO_SUCH_NAME;
  for (u32 i = 1; i <= n; ++i) {
    const u8 *record = CachedRecord(ctx, i);
    if (record[0] != 0 && NameLength(record) == nameLen && std::memcmp(record, name, nameLen) == 0) {
      *cnt = i;
      return 0;
    }
  }
  return FAT_ERR_NO_SUCH_NAME;
}

QE_API u32 FatCntCreate(u32 slot, u32 app, const char *name, u32 *cnt) {
  if (cnt == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  u32 n = 0;
  if (u32 rc = OpenApp(slot, app, &ctx, &n); rc != 0) return rc;
  // An empty name would leave the record free, one over 64 bytes would not fit it.
  const u32 nameLen = CallerName(name);
  if (nameLen == 0) return FAT_ERR_PARAM;
  if (n == 0) return FAT_ERR_NO_FREE_ID;
  u32 free = 0;
  // The search goes on after the first free record, because a later one may already have the name:
  // with record 1 free and record 2 using it, the answer is FAT_ERR_EXISTS.
  for (u32 i = 1; i <= n; ++i) {
    const u8 *record = CachedRecord(ctx, i);
    if (record[0] == 0) {
      if (free == 0) free = i;
    } else if (NameLength(record) == nameLen && std::memcmp(record, name, nameLen) == 0) {
      return FAT_ERR_EXISTS;
    }
  }
  if (free == 0) return FAT_ERR_NO_FREE_ID;
  // The zeroed rest pads the name and marks both key sets as empty.
  u8 record[kCntRecordSize] = {};
  std::memcpy(record, name, nameLen);
  // Event and index follow only after the write, so a failed create reports no container.
  if (u32 rc = WriteRecord(ctx, free, record); rc != 0) return rc;
  fatSetEvent(ctx, kEventContent);
  *cnt = free;
  return 0;
}

QE_API u32 FatCntDelete(u32 slot, u32 app, u32 cnt, u32 flags) { return Delete(slot, app, cnt, flags); }

QE_API u32 FatCntGetInfo(u32 slot, u32 app, u32 cnt, void *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  const u8 *record = CachedRecord(ctx, cnt);
  // Filled locally and copied out at the end, so bad card data in either key set leaves the
  // caller's buffer untouched. That buffer must have room for a whole BlkCntInfoTag.
  BlkCntInfoTag info{};
  info.nameLen = NameLength(record);
  std::memcpy(info.name, record, info.nameLen);
  info.index = cnt & 0xFF;
  if (u32 rc = FillAttr(record + kKeyInfoSign, record + kKeyAttrSign, info.sign); rc != 0) return rc;
  if (u32 rc = FillAttr(record + kKeyInfoExchange, record + kKeyAttrExchange, info.exchange); rc != 0) return rc;
  std::memcpy(out, &info, sizeof info);
  return 0;
}
