// Slot operations that read and change the token as a whole: information, label, character set, language,
// warning text, media id, random numbers, the protection key and the display font.
#include <cstring>

#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_info.h"
#include "token/shared/slot_result.h"
#include "token/common/token_records.h"
#include "token/driver/drv_api.h"

namespace qe::slot {

// Serves the list, media id and serial getters, which read inside a slot transaction and then hand
// out here. The needed length is stored before the checks, so a null out and a buffer that is too
// small both tell the caller what to provide. Room and length count elements, and elementSize only
// scales the copy. Three u32 ids with room for two set *outLen to 3, copy nothing and return
// SLOT_ERR_BUFFER_TOO_SMALL; with room for three, 12 bytes are copied. outLen is read
// unconditionally, so callers must reject null first.
u32 HandOutWithRoom(const void *src, u32 len, void *out, u32 *outLen, u32 elementSize) {
  const u32 room = *outLen;
  *outLen = len;
  if (out == nullptr) return 0;
  if (room < len) return SLOT_ERR_BUFFER_TOO_SMALL;
  if (len != 0) std::memcpy(out, src, static_cast<size_t>(len) * elementSize);
  return 0;
}

namespace {

constexpr u32 kListRoom = 256;
constexpr u32 kMediaIdRoom = 64;

// A 256-entry list of the family (character sets or languages), handed out within the caller's room.
u32 ReadList(u32 slot, u32 *list, u32 *count, u32 (*BlkTokenFunListTag::*entry)(u32, u32 *, u32 *)) {
  if (count == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    // The family writes into this local array, so the caller's list stays untouched on failure,
    // and a size query with a null list still gets the real count.
    u32 local[kListRoom] = {};
    // Counts entries, not bytes: 256 goes in, and the number to hand out comes back.
    u32 n = kListRoom;
    if (u32 rc = CallFamily(record.funList.*entry, slot, local, &n); rc != 0) return rc;
    // HandOutWithRoom relies on the length it is given, so a larger count would make it read past
    // the local array.
    if (n > kListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return HandOutWithRoom(local, n, list, count, sizeof(u32));
  });
}

// A u32 setting read from the family.
u32 ReadValue(u32 slot, u32 *value, u32 (*BlkTokenFunListTag::*entry)(u32, u32 *)) {
  if (value == nullptr) return SLOT_ERR_INVALID_ARG;
  // The member pointer picks the entry from this slot's own function table, so one body serves
  // several settings. Unlike in ReadList, the family gets the caller's pointer directly.
  return InTransaction(slot, [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.*entry, slot, value); });
}

// The value is passed on unchecked, so judging its range is left to the family. No event is
// announced from here, unlike after a label change.
u32 WriteValue(u32 slot, u32 value, u32 (*BlkTokenFunListTag::*entry)(u32, u32)) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.*entry, slot, value); });
}

}  // namespace
}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotGetInfo(u32 slot, BlkSlotInfoTag *info) {
  if (info == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &) {
    // Filled locally and copied out at the end, so the caller's record changes only when both
    // driver reads succeed.
    BlkSlotInfoTag answer{};
    u32 len = sizeof answer.flags;
    if (u32 rc = DrvGet(slot, DRV_PARAM_FLAGS, &answer.flags, &len); rc != 0) return rc;
    // Set again because the first read was given the address of len and the two fields have their
    // own sizes.
    len = sizeof answer.path;
    if (u32 rc = DrvGet(slot, DRV_PARAM_PATH, answer.path, &len); rc != 0) return rc;
    // Guarantees a terminated path; one that fills the whole array loses its last character.
    answer.path[sizeof answer.path - 1] = 0;
    *info = answer;
    return 0u;
  });
}

// The record's size and version are not set here. SlotUiVerifyPin fills them in before calling,
// whereas ReadTokenInfo does so itself.
QE_API u32 SlotGetTokenInfo(u32 slot, BlkTokenInfoTag *info) {
  if (info == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.GetInfo, slot, info); });
}

QE_API u32 SlotGenRand(u32 slot, u8 *buf, u32 len) {
  if (buf == nullptr || len == 0) return SLOT_ERR_INVALID_ARG;
  // Runs before the transaction, so a refusal returns without taking the slot's lock.
  if (u32 rc = RemoteGuard(slot, buf, len); rc != 0) return rc;
  return InTransaction(slot,
                       [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.GenRand, slot, buf, len); });
}

// No length is passed, so the caller must know how many bytes the family writes; nothing here can
// check the buffer.
QE_API u32 SlotGetProtectKeyInfo(u32 slot, u8 *info) {
  if (info == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.GetProtectKeyInfo, slot, static_cast<void *>(info));
  });
}

QE_API u32 SlotUpdateProtectKey(u32 slot, u8 *data) {
  if (data == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.UpdateProtectKey, slot, static_cast<const void *>(data));
  });
}

QE_API u32 SlotChangeLabel(u32 slot, const char *label) {
  if (label == nullptr) return SLOT_ERR_INVALID_ARG;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  // Measured no further than one past the largest label the configuration allows.
  const size_t len = strnlen(label, static_cast<size_t>(cfg->labelMax) + 1);
  // Limits count bytes, not characters. With a labelMax of 32 the scan stops at 33, which is
  // enough to refuse the label without reading further.
  if (len < cfg->labelMin || len > cfg->labelMax) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    if (u32 rc = CallFamily(record.funList.ChangeLabel, slot, reinterpret_cast<const u8 *>(label), u32(len)); rc != 0)
      return rc;
    // Announced only after the label was changed. The announcement's result is the return value,
    // so an error does not prove that the old label is still in place.
    return CallFamily(record.funList.SetEvent, slot, SLOT_EVENT_INFO_CHANGED);
  });
}

QE_API u32 SlotGetCharSetList(u32 slot, u32 *list, u32 *count) {
  return ReadList(slot, list, count, &BlkTokenFunListTag::GetCharSetList);
}
QE_API u32 SlotGetCharSet(u32 slot, u32 *charSet) { return ReadValue(slot, charSet, &BlkTokenFunListTag::GetCharSet); }
QE_API u32 SlotSetCharSet(u32 slot, u32 charSet) { return WriteValue(slot, charSet, &BlkTokenFunListTag::SetCharSet); }
QE_API u32 SlotGetLangIdList(u32 slot, u32 *list, u32 *count) {
  return ReadList(slot, list, count, &BlkTokenFunListTag::GetLangIdList);
}
QE_API u32 SlotGetLangId(u32 slot, u32 *langId) { return ReadValue(slot, langId, &BlkTokenFunListTag::GetLangId); }
QE_API u32 SlotSetLangId(u32 slot, u32 langId) { return WriteValue(slot, langId, &BlkTokenFunListTag::SetLangId); }

QE_API u32 SlotSetWarningMsg(u32 slot, const char *text) {
  // An empty text is refused, so this call cannot be used to blank the warning.
  if (text == nullptr || text[0] == 0) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot,
                       [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.SetWarningMsg, slot, text); });
}

QE_API u32 SlotGetMediaId(u32 slot, u8 *id, u32 *len) {
  if (len == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    u8 local[kMediaIdRoom] = {};
    u32 n = sizeof local;
    if (u32 rc = CallFamily(record.funList.GetMediaId, slot, local, &n); rc != 0) return rc;
    // Checked before the copy, which would otherwise run past the local buffer.
    if (n > sizeof local) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return HandOutWithRoom(local, n, id, len, 1);
  });
}

QE_API u32 SlotChangeMediaId(u32 slot, const u8 *id, u32 len) {
  // Only the upper bound is checked: a length of 0 with a non-null id still reaches the family.
  if (id == nullptr || len > 32) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot,
                       [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.ChangeMediaId, slot, id, len); });
}

QE_API u32 SlotGetKspaId(u32 slot, u8 *id, u32 *len) {
  if (len == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    // Answered from the connect data in the slot record, without a call to the family. A length of
    // 0 means the token has no such id.
    const u32 n = record.connect.mediaIdLen;
    if (n == 0) return SLOT_ERR_NOT_SUPPORTED;
    if (n > sizeof record.connect.mediaId) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return HandOutWithRoom(record.connect.mediaId, n, id, len, 1);
  });
}

QE_API u32 SlotGetChipSn(u32 slot, u8 *sn, u32 *len) {
  if (len == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    // Also taken from the connect data, but here a length of 0 succeeds and reports an empty
    // serial, unlike in SlotGetKspaId.
    const u32 n = record.connect.serialLen;
    if (n > sizeof record.connect.serial) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return HandOutWithRoom(record.connect.serial, n, sn, len, 1);
  });
}

QE_API u32 SlotSetFontType(u32 slot, u32 fontType) {
  if (fontType != 16 && fontType != 24) return SLOT_ERR_INVALID_ARG;
  // The fifth byte is the data length, 1, and the font size follows as the only data byte: 24 ends
  // the command with 0x18.
  const u8 command[6] = {0x80, 0x36, 0x06, 0x00, 0x01, static_cast<u8>(fontType)};
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.SendApdu, slot, 0u, command, u32(sizeof command), static_cast<u8 *>(nullptr),
                      static_cast<u32 *>(nullptr));
  });
}

QE_API u32 SlotGetFontType(u32 slot, u32 *fontType) {
  if (fontType == nullptr) return SLOT_ERR_INVALID_ARG;
  // Differs from the setting command in its fourth byte, 0x01 instead of 0x00, and carries no
  // data.
  const u8 command[5] = {0x80, 0x36, 0x06, 0x01, 0x00};
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    u8 answer[16] = {};
    // Goes in as the room of 16 bytes and comes back as the answer's length. Only the first byte
    // is used, and it is handed out without being compared with 16 or 24.
    u32 n = sizeof answer;
    if (u32 rc = CallFamily(record.funList.SendApdu, slot, 0u, command, u32(sizeof command), answer, &n); rc != 0)
      return rc;
    // An empty answer carries no font type.
    if (n < 1) return SLOT_ERR_INVALID_ARG;
    *fontType = answer[0];
    return 0u;
  });
}
