// The slot list: device changes found by the device layer become slots with a connected token (a slot
// record stored in the device layer) or lose their record, and the event routines hear of both.
#include <atomic>
#include <cstring>

#include "common/crypto/qe_rand.h"
#include "common/runtime/clock.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/qe_time.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "token/shared/slot_result.h"
#include "token/driver/drv_api.h"

// The item callbacks of a slot's list of hash handles, kept by the hashing operations (slot_hash.cpp).
extern "C" void *SlotHashNewData(void *);
extern "C" void SlotHashFreeData(void *);
extern "C" int SlotHashCompareData(void *, void *);

namespace qe::slot {

u32 StoredRecord(u32 slot, BlkSlotRecordTag **record);

namespace {

// In µs, the unit QeTime counts in, so the two can be compared directly; this is one second.
constexpr u64 kDetectIntervalUs = 1000000;
constexpr u32 kConnectRetryPauseMs = 200;

// Time of the last device detection (QeTime, µs since 1601); SlotList runs on many threads.
std::atomic<u64> gs_u64LastDetectTime{0};

// With the throttle off, each call detects and the time stamp is left alone. Otherwise a call
// within a second of the last one is turned down: last 5,000,000 and now 5,400,000 gives 400,000,
// so false; now 6,000,000 gives true. A clock set back (now below last) counts as due, since the
// unsigned difference would otherwise wrap.
bool DetectionDue(const BlkPlatParamTag &cfg) {
  if (cfg.detectThrottle == 0) return true;
  const u64 now = QeTime();
  u64 last = gs_u64LastDetectTime.load();
  if (now >= last && now - last < kDetectIntervalUs) return false;
  gs_u64LastDetectTime.store(now);
  return true;
}

bool RetryAfterPause(u32 rc) {
  return rc == DRV_ERR_TRANSFER || rc == DRV_ERR_FRAMING || rc == DRV_ERR_WRITE || rc == DRV_ERR_READ ||
         rc == DRV_ERR_TIMEOUT;
}

// Makes two attempts at the most, and the second one's result is final. Transport errors wait 200
// ms first; a code whose low 16 bits are 0x6FFA, such as 0xE0616FFA, is tried again at once.
u32 ConnectWithRetry(BlkSlotRecordTag &record, u8 head[16]) {
  auto connect = record.funList.Connect;
  if (connect == nullptr) return SLOT_ERR_NOT_SUPPORTED;
  u32 rc = connect(record.slot, head, &record.connect);
  if (RetryAfterPause(rc)) {
    CurrentClock().Sleep(kConnectRetryPauseMs);
    rc = connect(record.slot, head, &record.connect);
  } else if (rc != 0 && (rc & 0xFFFF) == 0x6FFA) {
    rc = connect(record.slot, head, &record.connect);
  }
  return rc;
}

// 0 and 2 pass unchanged and each other value becomes 1, so 7 gives 1.
u32 LangIdForToken(u32 osLang) { return osLang == 0 ? 0 : osLang == 2 ? 2 : 1; }

// Connects one added slot. A token that does not connect stays without record; its device is released.
void ConnectSlot(u32 slot) {
  // Zeroed, because fail() below tests hashList and funList.Disconnect for null at stages where
  // they may not have been filled in yet.
  BlkSlotRecordTag record{};
  record.slot = slot;
  bool locked = false, connected = false;
  // Undoes just the steps already taken: the family's Disconnect while the slot is still locked,
  // then the lock, the hash list and last the device itself.
  auto fail = [&] {
    if (connected && record.funList.Disconnect != nullptr) record.funList.Disconnect(slot, 0);
    if (locked) DrvUnlock(slot);
    if (record.hashList != nullptr) QeListRelease(record.hashList);
    DrvDisconnect(slot);
  };
  if (QeListInit(&record.hashList, SlotHashNewData, SlotHashFreeData, SlotHashCompareData) != 0) return fail();
  if (DrvLock(slot, BoundedLockWait(kWaitForever)) != 0) return fail();
  locked = true;
  u32 type = 0, len = sizeof type;
  if (DrvGet(slot, DRV_PARAM_TOKEN_TYPE, &type, &len) != 0) return fail();
  // Size and version must be in place before TokenGetFunList is called, as in DisconnectAnyFamily.
  record.funList.size = kTokenFunListSize;
  record.funList.version = kTokenFunListVersion;
  if (TokenGetFunList(type, &record.funList) != 0) return fail();
  u8 head[16] = {};
  if (ConnectWithRetry(record, head) != 0) return fail();
  connected = true;
  BlkTokenShmHeadTag shmHead;
  std::memcpy(&shmHead, head, sizeof shmHead);
  // The type the device layer reported chose the function list. If the head that Connect returned
  // names another type, the token would be driven with the wrong family's functions.
  if (shmHead.tokenType != type) return fail();
  u32 bits = 0;
  // The comparison is exact: the resume event is handled only when it is the sole bit reported.
  if (record.funList.PeekEvent != nullptr && record.funList.PeekEvent(slot, 1, &bits) == 0 &&
      bits == SLOT_EVENT_SLEEP_RESUME && record.funList.HandleEvent != nullptr)
    record.funList.HandleEvent(slot, SLOT_EVENT_SLEEP_RESUME);
  record.tokenType = type;
  // Drawn anew at each connection; SlotGetParamEx hands it out under id 12.
  if (QeGetRandNoZero(record.magic, sizeof record.magic) != 0) return fail();
  u32 lang = 0;
  if (QeOsGetLanguage(&lang) == 0 && record.funList.SetLangId != nullptr)
    record.funList.SetLangId(slot, LangIdForToken(lang));
  // The last step that can fail. From here on the hash list belongs to the stored record, and
  // HandleSlotEventRemove releases it.
  if (DrvSet(slot, DRV_PARAM_SLOT_RECORD, &record, sizeof record) != 0) return fail();
  if (record.funList.UpdateState != nullptr) record.funList.UpdateState(slot);
  // Unlocked before the routines are told, so they do not run under this slot's lock.
  DrvUnlock(slot);
  NotifyRoutines(slot, SLOT_EVENT_ARRIVED);
}

// Disconnects every token this process holds and tells the routines: the answer to a refusing guard.
u32 DropAllTokens(u32 refusal) {
  u32 ids[kSlotMax], n = 0;
  // The refusal code reaches the caller only if the tokens cannot be listed; otherwise the caller
  // sees success with zero slots.
  if (DrvList(1, ids, &n) != 0) return refusal;
  if (n > kSlotMax) n = kSlotMax;
  for (u32 i = 0; i < n; ++i) DrvDisconnect(ids[i]);
  // The final 0 reaches the family's Disconnect as its removed argument; a removal found by
  // detection passes 1 there.
  for (u32 i = 0; i < n; ++i) HandleSlotEventRemove(ids[i], 1, 0);
  return 0;
}

// The family's Disconnect when the slot's token type is unknown: Fat, then GM.
void DisconnectAnyFamily(u32 slot, u32 removed) {
  u32 type = 0, len = sizeof type;
  const bool known = DrvGet(slot, DRV_PARAM_TOKEN_TYPE, &type, &len) == 0;
  for (u32 candidate : {u32{TOKEN_TYPE_FAT}, u32{TOKEN_TYPE_GM}}) {
    // A known type picks the one matching family, while an unknown type lets both be tried in
    // turn.
    if (known && candidate != type) continue;
    BlkTokenFunListTag list{};
    list.size = kTokenFunListSize;
    list.version = kTokenFunListVersion;
    if (TokenGetFunList(candidate, &list) == 0 && list.Disconnect != nullptr) list.Disconnect(slot, removed);
  }
}

}  // namespace

// Makes the next SlotList detect again even within the same second, as the time since 0 far
// exceeds the interval.
void ResetDetectTime() { gs_u64LastDetectTime.store(0); }

}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotList(u32 mode, u32 *ids, u32 *count) {
  // Comes before the pointer check, so a refusing guard drops the tokens even when the caller
  // passed null pointers.
  if (u32 refusal = RemoteGuard(mode, ids, count); refusal != 0) {
    const u32 rc = DropAllTokens(refusal);
    if (rc == 0 && count != nullptr) *count = 0;
    return rc;
  }
  if (ids == nullptr || count == nullptr) return SLOT_ERR_INVALID_ARG;
  *count = 0;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  if (DetectionDue(*cfg)) {
    // nr and na go in as the room of the arrays and come back as the number of entries.
    u32 removed[kSlotMax], added[kSlotMax], nr = kSlotMax, na = kSlotMax;
    if (u32 rc = DrvDetectChange(removed, &nr, added, &na); rc != 0) return rc;
    // Removals go first: a slot in both lists has had its token swapped, and the other order would
    // wipe the record just stored for the new one.
    for (u32 i = 0; i < nr && i < kSlotMax; ++i) HandleSlotEventRemove(removed[i], 1, 1);
    for (u32 i = 0; i < na && i < kSlotMax; ++i) ConnectSlot(added[i]);
  }
  // The device layer is asked again after detection instead of reusing the added list. The count
  // is output only, so ids needs room for kSlotMax entries whatever the caller expects.
  u32 listed[kSlotMax], n = 0;
  if (u32 rc = DrvList(mode, listed, &n); rc != 0) return rc;
  if (n > kSlotMax) n = kSlotMax;
  std::memcpy(ids, listed, n * sizeof(u32));
  *count = n;
  return 0;
}

QE_API u32 HandleSlotEventRemove(u32 slot, u32 notify, u32 removed) {
  BlkSlotRecordTag *record = nullptr;
  // Both branches go on with the slot locked, and the one DrvUnlock below ends either. Without a
  // usable record the family has to be found from the token type.
  if (SlotTransactionBegin(slot, &record) == 0) {
    if (record->hashList != nullptr) QeListRelease(record->hashList);
    // Cleared so that the record keeps no pointer to the released list while Disconnect runs.
    record->hashList = nullptr;
    if (record->funList.Disconnect != nullptr) record->funList.Disconnect(slot, removed);
  } else {
    if (DrvLock(slot, BoundedLockWait(kWaitForever)) != 0) return SLOT_ERR_NO_TOKEN;
    DisconnectAnyFamily(slot, removed);
  }
  // A null pointer with length 0 drops the stored item. Both go while the slot is still locked, so
  // nobody who waits for the lock finds the old token's data.
  DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, 0);
  DrvSet(slot, DRV_PARAM_SLOT_RECORD, nullptr, 0);
  DrvUnlock(slot);
  if (notify != 0) NotifyRoutines(slot, SLOT_EVENT_REMOVED);
  return 0;
}
