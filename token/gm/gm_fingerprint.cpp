// Fingerprints of a GM application: enrolment and verification with the finger dialog of the UI layer
// (bounded waits, cancellable from the dialog), removal, the list of enrolled fingers and their aliases
// (the user's list kept in the shared block), and the proof of the PIN token a verification yields.
#include <cstddef>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/runtime/clock.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/slot_key_records.h"
#include "token/shared/product_config.h"
#include "token/shared/ui_request.h"
#include "token/common/token_records.h"
#include "token/fat/fat_token_cfg.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_fp.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_target.h"
#include "token/gm/gm_token_info.h"

using namespace qe::gm;

namespace {

constexpr u32 kTypeUser = 6, kTypeAdmin = 7;
constexpr u32 kTipRegister = 15, kTipVerify = 16;
// Confirm mode and wait seconds are the last two words of the tip: 3096 + 4 = 3100 and 3100 + 4 =
// 3104.
constexpr u32 kTipSize = 3104, kTipConfirmMode = 3096, kTipWaitSeconds = 3100;
// The tip's head is BlkGMFpTipTag (kind, wait seconds, u64 deadline, status), which hook [11] rewrites.
constexpr u32 kTipStatus = 16, kTipRemaining = 20, kTipAttempt = 24;
static_assert(offsetof(BlkGMFpTipTag, status) == kTipStatus);
constexpr u32 kTokenLen = 24, kAnswerRoom = 4096, kPinEntryLen = 72;
constexpr u32 kNotMatched = 0xE06163CF, kNoTries = 0xE06163C0, kBlocked = 0xE0616983;
// An alias has up to 16 characters, and the 17th byte keeps it terminated.
constexpr u32 kMaxEntries = 10, kAliasField = 17;

#pragma pack(push, 1)
// A fingerprint list as the shared block keeps the user's (16 records of 220 bytes).
struct BlkGMFpEnumCacheTag {
  u32 appId;
  char appName[33];
  u8 userFlag;
  u8 count;
  struct {
    u8 index;
    char alias[kAliasField];
  } entries[kMaxEntries];
  u8 zero;
};
#pragma pack(pop)
// Packed, the record takes 4 + 33 + 1 + 1 + 10 * 18 + 1 = 220 bytes. A changed field would shift
// the records that share the block, so the size is checked here.
static_assert(sizeof(BlkGMFpEnumCacheTag) == kGMFpListSize);

u32 UserFlag(u32 type, u8 *flag) {
  if (type != kTypeUser && type != kTypeAdmin) return GM_ERR_PARAM;
  *flag = type == kTypeUser ? 1 : 0;
  return 0;
}

// The pointer leads into the shared block itself, so writing through it changes what later lookups
// find.
BlkGMFpEnumCacheTag *SharedList(BlkGMTokenMngInfoTag *ctx, u32 k) {
  return reinterpret_cast<BlkGMFpEnumCacheTag *>(FpList(ctx, k));
}

// Drops the user's cached list of this application.
void DropCachedList(const AppTarget &t) {
  // The loop goes on after a match, because FpListWithCache passes over a record with a count
  // above 10 and may add a second one under the same name. A cleared record has an empty name,
  // which marks it as free.
  for (u32 k = 0; k < kGMFpListCount; ++k) {
    BlkGMFpEnumCacheTag *l = SharedList(t.ctx, k);
    if (NameIs(l->appName, sizeof l->appName, t.record->name)) QeMemSafeClear(l, sizeof *l);
  }
}

// The list of enrolled fingers: the user's from the shared block when cached, else from the card (and then
// cached for the user when a record is free). The shared copy is checked before use.
u32 FpListWithCache(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record, u8 userFlag, BlkGMFpEnumCacheTag *out) {
  // Only the user's list is cached; the administrator's is read from the card on each call.
  if (userFlag == 1) {
    for (u32 k = 0; k < kGMFpListCount; ++k) {
      const BlkGMFpEnumCacheTag *l = SharedList(ctx, k);
      // A count above 10 would send the loops over entries past the array, so such a record is
      // ignored and the card is asked instead.
      if (NameIs(l->appName, sizeof l->appName, record->name) && l->count <= kMaxEntries) {
        *out = *l;
        return 0;
      }
    }
  }
  // There is room for two groups but only the first is used. Both start zeroed, so an answer
  // without any group gives an empty list.
  BlkGMFpGroupTag groups[2] = {};
  u32 n = 2;
  if (u32 rc = GMCosEnumFpIndex(ctx->slot, static_cast<u16>(record->appId), userFlag, 1, groups, &n); rc != 0)
    return rc;
  std::memset(out, 0, sizeof *out);
  out->appId = record->appId;
  std::memcpy(out->appName, record->name, sizeof out->appName);
  out->userFlag = userFlag;
  const BlkGMFpGroupTag &g = groups[0];
  // The card's count is cut to 10, the number of entries the record can hold.
  out->count = static_cast<u8>(g.count < kMaxEntries ? g.count : kMaxEntries);
  for (u32 i = 0; i < out->count; ++i) {
    out->entries[i].index = g.entries[i].index;
    // Only 16 bytes are copied; the 17th stays zero from the memset, which terminates even a
    // full-length alias.
    std::memcpy(out->entries[i].alias, g.entries[i].alias, kAliasField - 1);
  }
  if (userFlag != 1) return 0;
  // The first record with an empty name takes the list. When all are in use the caller still gets
  // the list, and the next call simply asks the card again.
  for (u32 k = 0; k < kGMFpListCount; ++k) {
    BlkGMFpEnumCacheTag *l = SharedList(ctx, k);
    if (l->appName[0] == 0) {
      *l = *out;
      break;
    }
  }
  return 0;
}

// The finger list of a fingerprint type of an application.
u32 ListOfType(u32 slot, u32 app, u32 type, BlkGMFpEnumCacheTag *list) {
  u8 userFlag = 0;
  if (u32 rc = UserFlag(type, &userFlag); rc != 0) return rc;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  return FpListWithCache(t.ctx, t.record, userFlag, list);
}

// Two caches describe the user's fingers: the counts in the application record and the list in the
// shared block. Both have to go when a finger is added or removed, or later calls would answer
// from the old state.
void ForgetFpState(const AppTarget &t) {
  t.record->flags &= ~kAppFlagFpInfo;
  DropCachedList(t);
}

// One finger dialog: the tip prepared from the UI configuration, shown while the card waits, ended on every
// path.
class FingerTip {
 public:
  // The tip keeps a reference to the target, so the AppTarget must outlive it. The calls go in the
  // order AskHook, Prepare, Wait, End.
  FingerTip(const AppTarget &t, u32 kind) : t_(t) { Put(0, kind); }
  // The destructor covers the early returns of the callers, so a prepared dialog is not left open.
  ~FingerTip() { End(); }
  FingerTip(const FingerTip &) = delete;
  FingerTip &operator=(const FingerTip &) = delete;

  // The offset is not checked: it must leave four bytes inside the 3104-byte tip.
  void Put(u32 offset, u32 value) { std::memcpy(tip_ + offset, &value, 4); }
  // The hook supplies the wait time, which goes into the tip and back to the caller for Wait.
  // Without a hook the operation stops here, before a dialog is prepared.
  u32 AskHook(u32 kind, u32 *waitSeconds) {
    const auto hook = Hooks().ConfirmUiParam;
    if (hook == nullptr) return QE_ERR_INVALID_DATA;
    u32 enabled = 0;
    if (u32 rc = hook(t_.slot, kind, waitSeconds, &enabled); rc != 0) return rc;
    Put(4, *waitSeconds);
    return 0;
  }
  u32 Prepare() {
    BlkUiConfigTag ui{};
    if (u32 rc = GMTokenUiGetConfig(t_.slot, t_.app, 4, &ui); rc != 0) return rc;
    if (UiMidConfirmTipPre(&ui, tip_, &request_) != 0) return GM_ERR_UI;
    // Set only after the request exists, so End does not end one that was never prepared.
    prepared_ = true;
    return 0;
  }
  // The card waits for the finger: the deadline into the tip, the tip shown, the token polled.
  u32 Wait(u32 waitSeconds, u8 *answer, u32 *answerLen) {
    const u64 nowMs = static_cast<u64>(qe::CurrentClock().UnixMicroseconds() / 1000);
    // The deadline is in milliseconds: 30 seconds adds 30000 to the current time. Widening
    // waitSeconds before the multiplication keeps a large value from wrapping at 32 bits.
    const u64 deadline = nowMs + u64{waitSeconds} * 1000;
    std::memcpy(tip_ + 8, &deadline, sizeof deadline);
    Put(kTipWaitSeconds, waitSeconds);
    if (UiMidConfirmTipShow(request_, tip_) != 0) return GM_ERR_UI;
    return WaitForFinger(t_.slot, request_, waitSeconds, answer, answerLen);
  }
  // Calling this twice is harmless, as the first call clears prepared_. GMFpRegister relies on
  // that: it ends the tip itself and the destructor runs End again.
  void End() {
    if (prepared_) UiMidConfirmTipEnd(&request_);
    prepared_ = false;
    request_ = nullptr;
  }

 private:
  const AppTarget &t_;
  u8 tip_[kTipSize] = {};
  void *request_ = nullptr;
  bool prepared_ = false;
};

// Codes in this range say that the card has begun and now waits for the finger, so the callers go
// on to Wait. Anything else, 0 included, is already the final result.
bool IsProgress(u32 rc) { return rc >= 0xE06190E0 && rc <= 0xE06190EA; }

}  // namespace

namespace qe::gm {

u32 FpInfoWithCache(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record, bool user, u32 *maximum, u32 *remaining,
                    u32 *flag) {
  // The record has one set of counts and it belongs to the user, so an administrator query neither
  // reads nor fills it.
  if (user && (record->flags & kAppFlagFpInfo) != 0) {
    *maximum = record->fpMaximum, *remaining = record->fpRemaining, *flag = record->fpFlag;
    return 0;
  }
  // The card call takes remaining before maximum, the reverse of this function's own order.
  if (u32 rc = GMCosGetFpInfo(ctx->slot, static_cast<u16>(record->appId), user ? 1 : 0, 0, remaining, maximum, flag);
      rc != 0)
    return rc;
  if (user) {
    record->fpMaximum = *maximum, record->fpRemaining = *remaining, record->fpFlag = *flag;
    record->flags |= kAppFlagFpInfo;
  }
  return 0;
}

// A failed lookup also gives false, so a caller cannot tell an error from an application without
// fingers.
bool HasUserFingerprints(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record) {
  BlkGMFpEnumCacheTag list;
  return FpListWithCache(ctx, record, 1, &list) == 0 && list.count != 0;
}

}  // namespace qe::gm

QE_API u32 GMFpRegister(u32 slot, u32 app, u32 type, u8 index, u32 mode, const char *alias) {
  u8 userFlag = 0;
  if (u32 rc = UserFlag(type, &userFlag); rc != 0) return rc;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  FingerTip tip(t, kTipRegister);
  u32 waitSeconds = 0;
  // The dialog is prepared before the card command, so that it can be shown as soon as the card
  // starts waiting, and a dialog failure stops the enrolment before it begins.
  if (u32 rc = tip.AskHook(kTipRegister, &waitSeconds); rc != 0) return rc;
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  BlkGMFpRegisterTag request{};
  // At most 16 characters are taken; a null alias leaves the zeroed field empty.
  if (alias != nullptr) std::memcpy(request.alias, alias, strnlen(alias, 16));
  request.word1 = static_cast<u16>(cfg->fpRegisterParam1);
  request.word2 = static_cast<u16>(waitSeconds);
  request.flag = mode;
  request.word3 = static_cast<u16>(cfg->fpRegisterParam2);
  u32 rc = GMCosRegisterFp(slot, t.AppId(), userFlag, index, &request);
  // The dialog appears only when the card reports progress; an immediate refusal is returned
  // without showing it.
  if (IsProgress(rc)) rc = tip.Wait(waitSeconds, nullptr, nullptr);
  tip.End();
  if (type == kTypeUser && rc == 0) ForgetFpState(t);
  return rc;
}

QE_API u32 GMFpVerify(u32 slot, u32 app, u32 type, u32 attempts, u8 *token, u32 *tokenLen) {
  u8 userFlag = 0;
  if (u32 rc = UserFlag(type, &userFlag); rc != 0) return rc;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  // The card is asked for a PIN token only when the product configuration has a PIN cache type
  // other than 0.
  const u32 askToken = cfg->pinCacheType != 0 ? 1 : 0;
  BlkTokenCfgTag *merged = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &merged); rc != 0) return rc;
  u8 answer[kAnswerRoom];
  u32 answerLen = 0;
  // Starting as "not matched" lets the loop begin and also makes it the result when attempts is 0.
  // Success or any other error ends the loop.
  u32 rc = kNotMatched;
  for (u32 attempt = 0; attempt < attempts && rc == kNotMatched; ++attempt) {
    u32 remaining = 0, maximum = 0;
    u32 flag = 0;
    // Asked anew for each attempt: for the user it returns the count the previous attempt left in
    // the record, so the next dialog shows the current number of tries.
    if (u32 info = FpInfoWithCache(t.ctx, t.record, userFlag == 1, &maximum, &remaining, &flag); info != 0)
      return info;
    // Each attempt has its own dialog, ended by the destructor when the iteration finishes.
    FingerTip tip(t, kTipVerify);
    u32 waitSeconds = 0;
    if (u32 hook = tip.AskHook(kTipVerify, &waitSeconds); hook != 0) return hook;
    tip.Put(kTipConfirmMode, merged->confirmMode);
    if (tip.Prepare() != 0) return GM_ERR_UI;
    rc = GMCosVerifyFp(slot, t.AppId(), userFlag, askToken);
    // Reset so that an attempt answered at once does not reuse the length of an earlier answer.
    answerLen = 0;
    if (IsProgress(rc)) {
      // The tip gets the low half of the code: 0xE06190E3 becomes 0x90E3.
      tip.Put(kTipStatus, rc & 0xFFFF);
      tip.Put(kTipRemaining, remaining);
      tip.Put(kTipAttempt, attempt);
      answerLen = sizeof answer;
      rc = tip.Wait(waitSeconds, answer, &answerLen);
    }
    // The user's cached count follows the result without another card query: success restores the
    // maximum, no tries or a blocked state gives 0, and a mismatch takes bytes 1 and 2 of the
    // answer, high byte first. Bytes 0x00 0x03 mean 3 tries left.
    if (userFlag == 1) {
      BlkAppIdInfoTag &r = *t.record;
      if (rc == 0) r.fpRemaining = maximum;
      else if (rc == kNoTries || rc == kBlocked) r.fpRemaining = 0;
      else if (rc == kNotMatched && answerLen >= 3) r.fpRemaining = static_cast<u32>(answer[1] << 8 | answer[2]);
    }
  }
  if (rc != 0) return rc;
  // The token follows three leading bytes, so the answer needs at least 3 + 24 = 27 bytes. If none
  // was asked for or the answer is shorter, the verification still succeeds and a token of length
  // 0 is returned.
  const bool haveToken = askToken != 0 && answerLen >= 3 + kTokenLen;
  if (tokenLen == nullptr) return 0;
  // A caller's buffer too small for the token is told so: the token cannot be asked for again.
  const u32 rcCopy = QeGetReturnData(answer + 3, haveToken ? kTokenLen : 0, token, tokenLen);
  // The answer holds the token, so it is wiped from the stack once copied.
  QeMemSafeClear(answer, sizeof answer);
  return rcCopy;
}

QE_API u32 GMFpVerifyPINToken(u32 slot, u32 app, u32 type, const u8 *token, u32 len) {
  if (token == nullptr || len != kTokenLen) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  u8 challenge[16];
  // The verify call below is given the proof but not the challenge, so random draw, proof and
  // verification must stay in this order. The token itself is not passed to the card command.
  if (u32 rc = GMTokenGenRand(slot, challenge, sizeof challenge); rc != 0) return rc;
  u8 proof[kTokenLen];
  if (u32 rc = PinTokenProof(token, challenge, proof); rc != 0) return rc;
  const u32 rc = GMCosVerifyFpPINToken(slot, t.AppId(), type == kTypeUser ? 1 : 0, HASH_ALG_SHA256, proof, kTokenLen);
  QeMemSafeClear(proof, sizeof proof);
  if (rc == GM_ERR_PIN_TOKEN) {
    // The card no longer honours the token: the cached one goes too.
    u8 empty[kPinEntryLen] = {};
    GMTokenCachePinSet(slot, app, type, empty);
  }
  return rc;
}

QE_API u32 GMFpUnregister(u32 slot, u32 app, u32 type, u8 index) {
  u8 userFlag = 0;
  if (u32 rc = UserFlag(type, &userFlag); rc != 0) return rc;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  const u32 rc = GMCosUnregFp(slot, t.AppId(), userFlag, index);
  // Besides the finger caches, the user's cached PIN entry is overwritten with zeros, so a token
  // won with the removed finger does not stay usable from the cache.
  if (type == kTypeUser && rc == 0) {
    ForgetFpState(t);
    u8 empty[kPinEntryLen] = {};
    GMTokenCachePinSet(slot, app, kTypeUser, empty);
  }
  return rc;
}

QE_API u32 GMFpEnum(u32 slot, u32 app, u32 type, u8 *out, u32 *count) {
  if (count == nullptr) return GM_ERR_PARAM;
  BlkGMFpEnumCacheTag list;
  if (u32 rc = ListOfType(slot, app, type, &list); rc != 0) return rc;
  // The needed count is reported in both cases: a null out is a plain size query and succeeds,
  // while a short buffer fails. With 3 fingers and *count = 2, *count becomes 3 and nothing is
  // copied.
  if (out == nullptr || list.count > *count) return *count = list.count, out == nullptr ? 0u : GM_ERR_SHORT_BUFFER;
  for (u32 i = 0; i < list.count; ++i) out[i] = list.entries[i].index;
  *count = list.count;
  return 0;
}

QE_API u32 GMFpEnumAlias(u32 slot, u32 app, u32 type, BlkFpEnumInfoTag *out) {
  if (out == nullptr) return GM_ERR_PARAM;
  BlkGMFpEnumCacheTag list;
  if (u32 rc = ListOfType(slot, app, type, &list); rc != 0) return rc;
  u8 *b = out->bytes;
  std::memcpy(b + 8, &type, 4);
  b[12] = list.count;
  for (u32 i = 0; i < list.count; ++i) {
    // Entries are 22 bytes apart from offset 13, with the index at +4 and the alias at +5 to +21.
    // Entry 2 starts at 13 + 44 = 57, so its index is at 61 and its alias at 62. The first four
    // bytes of an entry are left as the caller had them.
    u8 *e = b + 13 + i * 22;
    e[4] = list.entries[i].index;
    std::memcpy(e + 5, list.entries[i].alias, kAliasField);
  }
  return 0;
}

QE_API u32 GMFpGetAlias(u32 slot, u32 app, u32 type, u8 index, char *out, u32 *len) {
  if (len == nullptr) return GM_ERR_PARAM;
  // Indexes run from 0 to 9, so a larger one is answered without looking up the list.
  if (index > 9) return GM_ERR_NOT_FOUND;
  BlkGMFpEnumCacheTag list;
  if (u32 rc = ListOfType(slot, app, type, &list); rc != 0) return rc;
  for (u32 i = 0; i < list.count; ++i) {
    const char *alias = list.entries[i].alias;
    const u32 l = static_cast<u32>(strnlen(alias, kAliasField));
    // A finger enrolled without an alias is reported as not found, the same as a finger that does
    // not exist.
    if (list.entries[i].index == index && l != 0) return QeGetReturnData(alias, l, out, len);
  }
  return GM_ERR_NOT_FOUND;
}

QE_API u32 GMFpSetAlias(u32 slot, u32 app, u32 type, u8 index, const char *alias) {
  u8 userFlag = 0;
  if (u32 rc = UserFlag(type, &userFlag); rc != 0) return rc;
  if (alias == nullptr) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  // A longer alias is cut to 16 characters without an error.
  const u32 rc = GMCosSetFpAlias(slot, t.AppId(), index, userFlag, alias, static_cast<u32>(strnlen(alias, 16)));
  // The list is dropped whatever the card answered, so the next listing reads the aliases afresh.
  // The cached try counts stay, as an alias does not affect them.
  if (type == kTypeUser) DropCachedList(t);
  return rc;
}
