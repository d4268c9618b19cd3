// What the card says about itself: version, global information and ability, identity, media id,
// application data and the second-generation signing time-out. Each is asked once per slot and cached.
#include <cstring>

#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/driver/drv_api.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"

using namespace qe::fat;

namespace {

// Keeps one cache record per slot in the driver and answers from it where it can. CosGetVersion
// has to succeed first, because it alone creates the record; the functions that go through
// CosCache fail without it. Flag bits say which groups (global information, identity, media id)
// are loaded, and a bit is set only after the answer has passed its checks. Application data and
// the signing time-out are not cached and go to the card on every call.
bool IsCardStatus(u32 rc, u16 sw) { return rc == (DRV_CARD_SW | sw); }
// The upper half marks a card status and the lower half carries the status word, so the mask
// accepts whatever word the card gave.
bool IsAnyCardStatus(u32 rc) { return (rc & 0xFFFF0000u) == DRV_CARD_SW; }

// Vendor escape `80 33 00 00 Lc sub len` + zeros.
ApduBuilder Escape(u8 sub, u32 zeros) {
  // Lc covers the sub and length bytes as well as the zeros: Escape(0xD5, 2) gives 80 33 00 00 04
  // D5 02 00 00.
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, static_cast<u8>(zeros + 2), sub, static_cast<u8>(zeros)};
  a.Zeros(zeros);
  return a;
}

}  // namespace

namespace qe::fat {

u32 CosCache(u32 slot, BlkCosCacheTag **cache) {
  void *p = nullptr;
  u32 len = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_COS_CACHE, &p, &len); rc != 0) return rc;
  // A record shorter than the structure is refused, since callers read and write its fields
  // through the returned pointer.
  if (p == nullptr || len < sizeof(BlkCosCacheTag)) return QE_ERR_INVALID_DATA;
  *cache = static_cast<BlkCosCacheTag *>(p);
  return 0;
}

}  // namespace qe::fat

QE_API u32 CosReset(u32 slot, u8 *atr, u32 *atrLen) {
  u8 buffer[2048];
  u32 len = sizeof buffer;
  u32 rc = DrvReset(slot, buffer, &len);
  // An answer longer than any card of the family gives does not fit the answer's layout.
  if (rc == QE_ERR_BUFFER_TOO_SMALL || (rc == 0 && len > sizeof buffer)) return COS_ERR_ANSWER;
  if (rc != 0) return rc;
  return QeGetReturnData(buffer, len, atr, atrLen);
}

QE_API u32 CosGetVersion(u32 slot, u16 param, u16 *version) {
  if (version == nullptr) return QE_ERR_INVALID_PARAM;
  BlkCosCacheTag *cache = nullptr;
  bool created = false;
  if (CosCache(slot, &cache) != 0) {
    if (u32 rc = DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, sizeof(BlkCosCacheTag)); rc != 0) return rc;
    if (u32 rc = CosCache(slot, &cache); rc != 0) return rc;
    // Remembered so that a failed read below drops only a record made by this call.
    created = true;
  }
  // Once a version is cached, param no longer has any effect and the card is not asked.
  if (cache->version != 0) return *version = cache->version, 0u;
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02};
  a.Be16(param);
  u8 answer[16];
  u32 len = 0, rc = 0;
  // Only 9FFB and 6FFA are worth another try, three attempts in all; success or any other error
  // ends the loop at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &len);
    if (!IsCardStatus(rc, 0x9FFB) && !IsCardStatus(rc, 0x6FFA)) break;
  }
  // The version sits in bytes 2 and 3, behind two leading bytes, so four bytes are the least that
  // can be read.
  if (rc == 0 && len < 4) rc = COS_ERR_ANSWER;
  if (rc == 0 && Be16At(answer + 2) == 0) rc = COS_ERR_ANSWER;  // 0 means "not read" in the cache
  if (rc != 0) {
    if (created) DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, 0);
    return rc;
  }
  cache->version = Be16At(answer + 2);
  *version = cache->version;
  return 0;
}

QE_API u32 CosGetGlobalInfo(u32 slot, BlkCosCacheTag **out) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosCache(slot, &cache); rc != 0) return rc;
  if ((cache->flags & kCosCacheGlobalInfo) == 0) {
    // The request length depends on the version, which is why CosGetVersion has to fill it in
    // first: from 0x0205 on it carries 11 zeros, before that 10.
    ApduBuilder first = Escape(0xBB, cache->version >= 0x0205 ? 11 : 10);
    u8 answer[32];
    u32 len = 0;
    if (u32 rc = SendPlain(slot, first.Data(), first.Size(), answer, sizeof answer, &len); rc != 0) return rc;
    // Twelve bytes are the two leading ones plus d[0] to d[9]; the class byte d[10] is optional
    // and defaults to 5.
    if (len < 12) return COS_ERR_ANSWER;
    const u8 *d = answer + 2;
    const u16 maxAnswer = Be16At(d), maxCommand = Be16At(d + 2);
    // A zero chunk would never move a read or write forward.
    if (maxAnswer == 0 || maxCommand == 0) return COS_ERR_ANSWER;
    // Collected in a local and copied to the cache only after the second command succeeds, so a
    // failure between the two leaves the cached values and the flag as they were.
    BlkCosAbilityTag ability{};
    std::memcpy(ability.capability, d + 5, 4);
    const u8 flags = d[9];
    // The top flag bit is merged into the last capability byte, where CosGenKey looks for it to
    // decide whether its command carries a parameter.
    if (flags & 0x80) ability.capability[3] |= 0x80;
    // With flags 0x41 both this field and flagBit6 become 1; with 0x40 only flagBit6 does.
    ability.sm2OrderC1C3C2 = flags & 1u;
    ability.flagBit6 = (flags >> 6) & 1u;
    ability.cardClass = len > 12 ? d[10] : 5;
    if (flags & 0x02) {
      u32 on = 1;
      DrvSet(slot, DRV_PARAM_EXT_APDU, &on, 4);  // a hint for the exchange; a slot without a record ignores it
    }
    ApduBuilder second = Escape(0xB3, 8);
    if (u32 rc = SendPlain(slot, second.Data(), second.Size(), answer, sizeof answer, &len); rc != 0) return rc;
    if (len < 10) return COS_ERR_ANSWER;
    ability.b3Word1 = Be32At(answer + 2);
    ability.b3Word2 = Be32At(answer + 6);
    ability.version = 1;
    cache->maxAnswer = maxAnswer;
    cache->maxCommand = maxCommand;
    cache->further = d[4];
    cache->ability = ability;
    cache->flags |= kCosCacheGlobalInfo;
  }
  // The caller gets a pointer into the slot's record, not a copy, so changes made through it reach
  // every later user. CosGetAbility copies instead.
  if (out != nullptr) *out = cache;
  return 0;
}

QE_API u32 CosGetAbility(u32 slot, BlkCosAbilityTag *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosGetGlobalInfo(slot, &cache); rc != 0) return rc;
  *out = cache->ability;
  return 0;
}

QE_API u32 CosFmtCallBack(u32 slot) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosCache(slot, &cache); rc != 0) return rc;
  // Clearing the bit makes the next CosGetGlobalInfo ask the card again. The version, identity and
  // media id stay cached, and older versions keep everything.
  if (cache->version >= 0x0205) cache->flags &= ~kCosCacheGlobalInfo;
  return 0;
}

// Fills the record it is given without looking at the identity flag, so a direct call always asks
// the card; LoadedIdentity is the way in that uses the cache.
QE_API u32 QeCosGetSn(u32 slot, BlkCosCacheTag *cache) {
  if (cache == nullptr) return QE_ERR_INVALID_PARAM;
  u32 zeros = cache->version < 0x0200 ? 20 : 28;
  u8 answer[48];
  u32 len = 0, rc = 0;
  // Status 6A80 is answered by one retry with eight zeros fewer: 28 then 20, or 20 then 12 for
  // versions below 0x0200.
  for (int attempt = 0; attempt < 2; ++attempt, zeros -= 8) {
    ApduBuilder a = Escape(0xB6, zeros);
    rc = SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &len);
    if (!IsCardStatus(rc, 0x6A80)) break;
  }
  if (rc != 0) return rc;
  // Two leading bytes, two for the vid, two for the pid and eight for the serial make 14. Nothing
  // is stored from a shorter answer.
  if (len < 14) return COS_ERR_ANSWER;
  cache->vid = Be16At(answer + 2);
  cache->pid = Be16At(answer + 4);
  std::memcpy(cache->serial, answer + 6, 8);
  cache->serialLen = 8;
  cache->flags |= kCosCacheIdentity;
  return 0;
}

static u32 LoadedIdentity(u32 slot, BlkCosCacheTag **cache) {
  if (u32 rc = CosCache(slot, cache); rc != 0) return rc;
  if (((*cache)->flags & kCosCacheIdentity) == 0) return QeCosGetSn(slot, *cache);
  return 0;
}

QE_API u32 CosGetSn(u32 slot, u8 *out, u32 *len) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = LoadedIdentity(slot, &cache); rc != 0) return rc;
  return QeGetReturnData(cache->serial, cache->serialLen, out, len);
}

QE_API u32 CosGetVidPid(u32 slot, u16 *vid, u16 *pid) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = LoadedIdentity(slot, &cache); rc != 0) return rc;
  if (vid != nullptr) *vid = cache->vid;
  if (pid != nullptr) *pid = cache->pid;
  return 0;
}

QE_API u32 CosGetAppData(u32 slot, u16 tag, u16 length, u32 *found, u8 *out) {
  if (found == nullptr || (out == nullptr && length != 0)) return QE_ERR_INVALID_PARAM;
  *found = 0;
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x08, 0xD7, 0x06};
  a.Be16(tag).Be16(0).Be16(length);
  // Two bytes more than asked for, which also keeps the buffer from being empty when length is 0;
  // only the first length bytes are handed out.
  std::vector<u8> answer(length + 2u);
  u32 len = 0;
  u32 rc = SendPlain(slot, a.Data(), a.Size(), answer.data(), static_cast<u32>(answer.size()), &len);
  // A card that has no such record answers a status word: not found, no error. Anything else (the device
  // gone, a broken exchange) is an error.
  if (IsAnyCardStatus(rc)) return 0;
  if (rc != 0) return rc;
  if (len < length) return COS_ERR_ANSWER;
  std::memcpy(out, answer.data(), length);
  *found = 1;
  return 0;
}

QE_API u32 CosGetMediaId(u32 slot, u8 *out, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosCache(slot, &cache); rc != 0) return rc;
  if (cache->flags & kCosCacheMediaId) return QeGetReturnData(cache->mediaId, cache->mediaIdLen, out, len);
  // The id comes from a hook, not from a command built here, so without one there is no way to get
  // it.
  if (gc_blkCustFunFat.GetMediaId == nullptr) return QE_ERR_INVALID_DATA;
  u8 id[256];
  u32 idLen = sizeof id;
  if (u32 rc = gc_blkCustFunFat.GetMediaId(slot, id, &idLen); rc != 0) return rc;
  if (idLen > sizeof id) return COS_ERR_ANSWER;
  // An id that does not fit the cache is handed out but not cached, so no later call sees it empty.
  if (idLen <= sizeof cache->mediaId) {
    std::memcpy(cache->mediaId, id, idLen);
    cache->mediaIdLen = static_cast<u8>(idLen);
    cache->flags |= kCosCacheMediaId;
  }
  return QeGetReturnData(id, idLen, out, len);
}

QE_API u32 CosGet2GSignTimeOut(u32 slot, u32 *seconds) {
  if (seconds == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder a = Escape(0xD5, 2);
  u8 answer[16];
  u32 len = 0;
  if (u32 rc = SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &len); rc != 0) return rc;
  if (len < 4) return COS_ERR_ANSWER;
  *seconds = Be16At(answer + 2);
  return 0;
}
