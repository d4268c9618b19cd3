// Token parameters (the plain pair and the numbered extended parameters), the second-generation signing
// time-out, remote authorisation and initialisation, fingerprint enrolment and enquiry, and the raw channel
// to the card (APDUs, file selection, reset). The raw channel runs inside the slot's transaction like every
// other operation, so it never slips between the steps of another process's operation.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/runtime/qe_array.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_keys_internal.h"
#include "slot/lib/slot_pin_cache.h"
#include "token/shared/slot_result.h"
#include "token/fat/fat_token_cfg.h"
#include "token/usb/drv_transport.h"

namespace {

using namespace qe::slot;

constexpr u32 kApduAnswerRoom = 4112;
constexpr u32 kAtrRoom = 1024;
constexpr u32 kInfoExRoom = 512;
constexpr u32 kFingerRoom = 16;
// The longest alias (kAliasMax, 16) plus its terminating zero.
constexpr u32 kAliasRoom = 17;
constexpr u32 kAliasMax = 16;
constexpr u32 kFpAnswerRoom = 64;
constexpr u32 kAllFingers = 255;

// The leading fields of the remote-authorisation record that remote initialisation checks: mode, hash
// algorithm, then the first data item.
struct RemoteAuthHead {
  // These fields are filled by copying the first bytes of a BlkRemoteAuthParamTag, so their order
  // and types must stay those of that record's start.
  u32 mode;
  u32 hashAlg;
  const u8 *data;
  u32 dataLen;
};

// Both kinds can be enrolled and verified, but only kind 6 has its verification value cached.
bool FingerKind(u32 kind) { return kind == 6 || kind == 7; }
// The low hex digit holds the tries left and is masked off: 0xE06163C2 becomes 0xE06163C0 and
// matches, while 0xE0616983 becomes 0xE0616980 and does not.
bool IsWrongFinger(u32 rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; }

// The guard is asked before the transaction starts, so a refused call never waits for the slot.
// The operation gets the slot's record, and its return value is the result.
template <typename Op>
u32 Guarded(u32 slot, Op &&op) {
  if (u32 rc = RemoteGuard(slot); rc != 0) return rc;
  return InTransaction(slot, op);
}

// The enrolled fingers of a kind (at most 16 indices).
u32 Enrolled(BlkSlotRecordTag &record, u32 app, u32 kind, std::vector<u8> *fingers) {
  u8 list[kFingerRoom] = {};
  // Goes in as the room and comes back as the count. A count above 16 is refused below, before
  // assign would read past the list.
  u32 n = sizeof list;
  if (u32 rc = CallFamily(record.funList.FpEnum, record.slot, AppOf(app), kind, +list, &n); rc != 0) return rc;
  if (n > sizeof list) return static_cast<u32>(QE_ERR_INVALID_DATA);
  fingers->assign(list, list + n);
  return 0;
}

// Id 8: the token reads a finger; a good one's verification value is cached as the user's fingerprint.
u32 VerifyFinger(u32 handle, u32 extra) {
  if (u32 rc = RemoteGuard(handle, 8u, extra); rc != 0) return rc;
  return InTransaction(SlotOf(handle), [&](BlkSlotRecordTag &record) -> u32 {
    // The configuration itself is not used here; a Fat token whose merged configuration cannot be
    // had simply fails at this point.
    if (record.tokenType == TOKEN_TYPE_FAT) {
      BlkTokenCfgTag *cfg = nullptr;
      if (u32 rc = GetMergedTokenCfg(record.slot, &cfg); rc != 0) return rc;
    }
    // The top byte is the kind and the low byte the finger. The mask ignores the kind's lowest
    // bit, so 6 and 7 both pass: 0x06000003 is kind 6, finger 3, and 0x07000001 is kind 7, finger
    // 1. A top byte of 8 is refused.
    if ((extra & 0xFE000000u) != 0x06000000u) return SLOT_ERR_INVALID_ARG;
    const u32 kind = extra >> 24, finger = extra & 0xFF;
    u8 answer[kFpAnswerRoom] = {};
    u32 n = sizeof answer;
    const u32 rc = CallFamily(record.funList.FpVerify, record.slot, AppOf(handle), kind, finger, +answer, &n);
    // A refused finger makes the cached value doubtful, so it is dropped. The result of the
    // clearing is ignored and the caller still gets the verification's code.
    if (kind == 6 && IsWrongFinger(rc)) CallFamily(record.funList.CachePinClrEx, record.slot, 6u, 0u);
    // Only a value of 1 to 64 bytes is cached, which keeps the length within the answer buffer.
    if (kind == 6 && rc == 0 && n != 0 && n <= sizeof answer) SlotCachePinSetInner(&record, AppOf(handle), 6, answer, n);
    // Wiped after caching and on failure alike, since the answer can stand in for the user's
    // finger.
    QeMemSafeClear(answer, sizeof answer);
    return rc;
  });
}

// No length is passed along, so the family must know from the id alone how many bytes to read from
// data.
u32 SetFamilyParam(u32 slot, u32 id, const void *data) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.SetParamEx, slot, id, data); });
}

}  // namespace

QE_API u32 SlotSetParam(u32 slot, void *param) {
  if (u32 rc = RemoteGuard(slot, param); rc != 0) return rc;
  if (param == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.SetParam, slot, static_cast<const void *>(param));
  });
}

QE_API u32 SlotGetParam(u32 slot, void *param) {
  if (u32 rc = RemoteGuard(slot, param); rc != 0) return rc;
  if (param == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) { return CallFamily(record.funList.GetParam, slot, param); });
}

QE_API u32 SlotSet2GSignTimeOut(u32 slot, u32 timeout) {
  return Guarded(slot, [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.Set2GSignTimeOut, slot, timeout);
  });
}

// What extra means depends on the id: a hash handle for id 2, required to be zero for id 12, and
// ignored for id 0.
QE_API u32 SlotGetParamEx(u32 slot, u32 id, u8 *out, u32 *outLen, u32 extra) {
  if (u32 rc = RemoteGuard(slot, id, out, outLen, extra); rc != 0) return rc;
  if (outLen == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    switch (id) {
      case 0: {
        // The caller must announce the full 512 bytes on entry, even just to ask for the size; 511
        // is refused before the token is touched.
        if (*outLen < kInfoExRoom) return SLOT_ERR_BUFFER_TOO_SMALL;
        u8 info[kInfoExRoom] = {};
        if (u32 rc = CallFamily(record.funList.GetInfoEx, slot, +info); rc != 0) return rc;
        return QeGetReturnData(info, sizeof info, out, outLen);
      }
      case 2: {
        BlkSlotHashDataTag *context = nullptr;
        if (u32 rc = FindHashContext(record, extra, &context); rc != 0) return rc;
        // A context that has gathered no data yet is not an error: it answers with a null pointer
        // and size 0.
        const u32 size = context->data != nullptr ? QeArrayGetSize(context->data) : 0;
        return QeGetReturnData(size != 0 ? QeArrayGetData(context->data) : nullptr, size, out, outLen);
      }
      case 12:
        if (extra != 0) return SLOT_ERR_INVALID_ARG;
        // This is the random value ConnectSlot drew, so a caller that kept it can notice that the
        // slot has since been connected afresh.
        return QeGetReturnData(record.magic, sizeof record.magic, out, outLen);
      default:
        return SLOT_ERR_INVALID_ARG;
    }
  });
}

// The id decides how handle is read. Ids 3, 7, 8 and 10 take a combined handle, from which the
// slot is extracted; ids 4, 5, 6, 9 and 11 use it as the plain slot number.
QE_API u32 SlotSetParamEx(u32 handle, u32 id, const u8 *data, u32 len, u32 extra) {
  // Ids 8 and 7 are taken out before the common guard call because each of them asks the guard
  // itself.
  if (id == 8) return VerifyFinger(handle, extra);
  if (id == 7) {
    BlkSlotRecordTag *record = nullptr;
    if (u32 rc = SlotTransactionBeginEx(SlotOf(handle), 0, &record, kWaitForever); rc != 0) return rc;
    // The guard is asked inside the transaction here, so its refusal is kept in rc instead of
    // returned; an early return would skip SlotTransactionEnd and leave the slot held.
    u32 rc = RemoteGuard(handle, id, data, len, extra);
    if (rc == 0) rc = CallFamily(record->funList.CachePinInfoClr, record->slot, AppOf(handle), 1u);
    // Type 1 is cleared before type 6, and a failure of the first leaves the second alone.
    if (rc == 0) rc = CallFamily(record->funList.CachePinInfoClr, record->slot, AppOf(handle), 6u);
    SlotTransactionEnd(record);
    return rc;
  }
  if (u32 rc = RemoteGuard(handle, id, data, len, extra); rc != 0) return rc;
  if (id < 3 || id > 11) return SLOT_ERR_INVALID_ARG;
  if (id == 3) return SlotCachePinClr(handle);
  if (id == 9) return SetFamilyParam(handle, 9, data);
  if (id == 4 || id == 5 || id == 6 || id == 11) {
    return InTransaction(handle, [&](BlkSlotRecordTag &record) -> u32 {
      // Handled ahead of the family check, so raising the event works for tokens of either family;
      // ids 4, 5 and 6 are for GM tokens only.
      if (id == 11) return CallFamily(record.funList.SetEvent, handle, static_cast<u32>(SLOT_EVENT_INFO_CHANGED));
      if (record.tokenType != TOKEN_TYPE_GM) return SLOT_ERR_NOT_SUPPORTED;
      // Needs no data and so comes before the data check. Id 4 needs at least the four bytes of
      // its mode, and id 6 at least one byte.
      if (id == 5) return CallFamily(record.funList.BlankDev, handle);
      if (data == nullptr || (id == 4 && len < 4) || (id == 6 && len == 0)) return SLOT_ERR_INVALID_ARG;
      if (id == 6) return CallFamily(record.funList.ShareAdminPinInit, handle, data, len);
      u32 mode = 0;
      std::memcpy(&mode, data, sizeof mode);
      return CallFamily(record.funList.SetExtApduMode, handle, mode);
    });
  }
  // Id 10: the container's key spec (the data) behind its application and container index.
  if (data == nullptr && len != 0) return SLOT_ERR_INVALID_ARG;
  // Layout: application index in bytes 0 to 3, container index in bytes 4 to 7, both in the host's
  // byte order, then the key spec. A spec of 20 bytes makes a block of 28. The length is widened
  // before the addition so that a 64-bit size does not wrap.
  std::vector<u8> prefixed(8 + static_cast<size_t>(len));
  const u32 app = AppOf(handle), cnt = CntOf(handle);
  std::memcpy(prefixed.data(), &app, 4);
  std::memcpy(prefixed.data() + 4, &cnt, 4);
  if (len != 0) std::memcpy(prefixed.data() + 8, data, len);
  return SetFamilyParam(SlotOf(handle), 10, prefixed.data());
}

QE_API u32 SlotGetRemoteAuthParamEx(u32 handle, u32 pinType, u8 *out, u32 extra, u32 *outLen) {
  if (out == nullptr || outLen == nullptr) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = RemoteGuard(handle, pinType, out, extra, outLen); rc != 0) return rc;
  return InTransaction(SlotOf(handle), [&](BlkSlotRecordTag &record) -> u32 {
    // Only this combination works on the application named in the handle. Every other one
    // addresses the whole device as application 0xFF, and the handle must then be a bare slot
    // number: 0xFF passes, 0x100 is refused.
    if (pinType == 1 && record.tokenType == TOKEN_TYPE_GM)
      return CallFamily(record.funList.GetRemoteAuthParam, record.slot, AppOf(handle), pinType, out, extra, outLen);
    if (handle > 0xFF) return SLOT_ERR_INVALID_ARG;
    return CallFamily(record.funList.GetRemoteAuthParam, record.slot, 0xFFu, pinType, out, extra, outLen);
  });
}

QE_API u32 SlotGetRemoteAuthParam(u32 handle, u32 pinType, u8 *out, u32 *outLen) {
  return SlotGetRemoteAuthParamEx(handle, pinType, out, 0, outLen);
}

QE_API u32 SlotInitTokenRemote(u32 slot, const BlkRemoteAuthParamTag *auth, const BlkTokenInitTag *init, u8 *out,
                               u32 *outLen) {
  if (u32 rc = RemoteGuard(slot, auth, init, out, outLen); rc != 0) return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    // Checked inside the transaction, so an unusable slot is reported ahead of a missing argument.
    if (auth == nullptr || init == nullptr) return SLOT_ERR_INVALID_ARG;
    // The fields of the initialisation block read here: its type (first word), label length (at 72) and user
    // PIN length (at 140).
    u32 type = 0, labelLen = 0, pinLen = 0;
    // The block is read by byte offset, so it must span at least 144 bytes (140 plus the 4 of the
    // last length), and its layout must not shift.
    const auto *block = reinterpret_cast<const u8 *>(init);
    std::memcpy(&type, block, 4);
    std::memcpy(&labelLen, block + 72, 4);
    std::memcpy(&pinLen, block + 140, 4);
    // 64 passes and 65 does not; 0xFFFFFFFF is the one larger value let through.
    auto lengthValid = [](u32 n) { return n <= 64 || n == 0xFFFFFFFF; };
    RemoteAuthHead head{};
    std::memcpy(&head, auth, sizeof head);
    if (type != 0 || !lengthValid(labelLen) || !lengthValid(pinLen) || head.mode != 0 || head.data == nullptr ||
        head.dataLen == 0)
      return SLOT_ERR_INVALID_ARG;
    // An absent hook counts as success. The entry is stored under a general pointer type, so the
    // function behind it must really take the slot and the initialisation block.
    auto hook = [&](PFN_SlotHook entry) -> u32 {
      if (entry == nullptr) return 0;
      return reinterpret_cast<u32 (*)(u32, const BlkTokenInitTag *)>(reinterpret_cast<void (*)()>(entry))(slot, init);
    };
    // A non-zero answer stops everything while the token is still unchanged.
    if (u32 rc = hook(SlotHooks().InitTokenBefore); rc != 0) return rc;
    if (u32 rc = CallFamily(record.funList.InitRemote, slot, auth, static_cast<const void *>(init), out, outLen); rc != 0)
      return rc;
    // Initialisation ends the validity of the old user PIN and fingerprint, so both cached values
    // go. These two results are not looked at.
    CallFamily(record.funList.CachePinClrEx, slot, 1u, 0u);
    CallFamily(record.funList.CachePinClrEx, slot, 6u, 0u);
    if (u32 rc = hook(SlotHooks().InitTokenAfter); rc != 0) return rc;
    // Raised last, once the token and the second hook have both succeeded, so nobody hears of an
    // initialisation that was refused.
    return CallFamily(record.funList.SetEvent, slot, static_cast<u32>(SLOT_EVENT_INITIALISED));
  });
}

QE_API u32 SlotFpRegister(u32 app, u32 kind, u32 index, u32 param, const char *alias) {
  if (index > 9 || !FingerKind(kind) || alias == nullptr) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = RemoteGuard(app, kind, index, param, alias); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // Reads 17 characters at the most, so an unterminated alias cannot run on: 16 characters pass,
    // 17 are refused.
    if (strnlen(alias, kAliasMax + 1) > kAliasMax) return SLOT_ERR_INVALID_ARG;
    std::vector<u8> fingers;
    if (u32 rc = Enrolled(record, app, kind, &fingers); rc != 0) return rc;
    // An occupied index is reported before the family's registration is started; replacing a
    // finger takes SlotFpUnregister first.
    if (std::find(fingers.begin(), fingers.end(), index) != fingers.end()) return SLOT_ERR_EXISTS;
    return CallFamily(record.funList.FpRegister, record.slot, AppOf(app), kind, static_cast<u8>(index), param, alias);
  });
}

QE_API u32 SlotFpUnregister(u32 app, u32 kind, u32 index) {
  if (!FingerKind(kind) || (index > 9 && index != kAllFingers)) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = RemoteGuard(app, kind, index); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    std::vector<u8> fingers;
    if (u32 rc = Enrolled(record, app, kind, &fingers); rc != 0) return rc;
    // Removing what is not enrolled succeeds without a call to the family's unregister, so the
    // operation can be repeated. For index 255 this happens only when no finger at all is
    // enrolled.
    if (fingers.empty()) return 0u;
    if (index != kAllFingers && std::find(fingers.begin(), fingers.end(), index) == fingers.end()) return 0u;
    return CallFamily(record.funList.FpUnregister, record.slot, AppOf(app), kind, static_cast<u8>(index));
  });
}

QE_API u32 SlotFpEnum(u32 app, u32 kind, u8 *indices, u32 *count) {
  if (count == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // Gathered in an own buffer first, so the caller's array is not touched when the token fails
    // or reports too many.
    std::vector<u8> fingers;
    if (u32 rc = Enrolled(record, app, kind, &fingers); rc != 0) return rc;
    return QeGetReturnCount(fingers.data(), static_cast<u32>(fingers.size()), indices, count, 1);
  });
}

QE_API u32 SlotFpEnumAlias(u32 app, u32 kind, BlkFpEnumInfoTag *info) {
  if (!FingerKind(kind) || info == nullptr) return SLOT_ERR_INVALID_ARG;
  u32 capacity = 0;
  // The word at byte 4 is the size of the caller's block. It must be set before the call, and less
  // than the full block is refused.
  std::memcpy(&capacity, info->bytes + 4, 4);
  if (capacity < sizeof info->bytes) return SLOT_ERR_BUFFER_TOO_SMALL;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // The family writes to a local block, which is copied only on success; on failure the caller's
    // block stays as it was.
    BlkFpEnumInfoTag answer{};
    const u32 size = sizeof answer.bytes;
    std::memcpy(answer.bytes + 4, &size, 4);
    if (u32 rc = CallFamily(record.funList.FpEnumAlias, record.slot, AppOf(app), kind, &answer); rc != 0) return rc;
    // Written again because the family may have changed the field; the caller can pass the
    // returned block straight into another call.
    std::memcpy(answer.bytes + 4, &size, 4);
    *info = answer;
    return 0u;
  });
}

QE_API u32 SlotFpGetAlias(u32 app, u32 kind, u32 index, char *alias, u32 *len) {
  if (!FingerKind(kind) || len == nullptr) return SLOT_ERR_INVALID_ARG;
  // The size question is answered with the fixed maximum of 17, without asking the token or
  // waiting for its slot.
  if (alias == nullptr) {
    *len = kAliasRoom;
    return 0;
  }
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // One zero byte more than the family is told about, so the text ends even if all 17 bytes are
    // filled.
    char text[kAliasRoom + 1] = {};
    u32 n = kAliasRoom;
    if (u32 rc = CallFamily(record.funList.FpGetAlias, record.slot, AppOf(app), kind, static_cast<u8>(index & 0xFF),
                            +text, &n);
        rc != 0)
      return rc;
    // The length is where the text ends or what the family reported, whichever is less, and never
    // above 17: "thumb" with n = 17 gives 5.
    return QeGetReturnString(text, static_cast<u32>(strnlen(text, std::min<u32>(n, kAliasRoom))), alias, len);
  });
}

QE_API u32 SlotSendApduPlus(u32 slot, const u8 *apdu, u32 apduLen, u8 *resp, u32 *respLen, u32 mode) {
  if (u32 rc = RemoteGuard(slot, apdu, apduLen, resp, respLen, mode); rc != 0) return rc;
  // A null resp means that the answer is not wanted, and then respLen may be null too.
  if (apdu == nullptr || (resp != nullptr && respLen == nullptr)) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    // The answer is collected whole before the caller's room is considered. By then the card has
    // run the command, so calling again with a larger buffer sends the APDU a second time.
    std::vector<u8> answer(kApduAnswerRoom);
    u32 n = kApduAnswerRoom;
    if (u32 rc = CallFamily(record.funList.SendApdu, slot, mode, apdu, apduLen, answer.data(), &n); rc != 0) return rc;
    if (resp == nullptr) return 0u;
    if (n > kApduAnswerRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnData(answer.data(), n, resp, respLen);
  });
}

QE_API u32 SlotSendApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *resp, u32 *respLen) {
  if (u32 rc = RemoteGuard(slot, apdu, apduLen, resp, respLen); rc != 0) return rc;
  // The guard is asked again in there, with the mode as one more argument, so both calls have to
  // pass.
  return SlotSendApduPlus(slot, apdu, apduLen, resp, respLen, 0);
}

QE_API u32 SlotSelectFile(u32 slot, u32 fileId) {
  return InTransaction(slot, [&](BlkSlotRecordTag &record) {
    // Only the low 16 bits name the file: 0x13F00 selects 0x3F00.
    return CallFamily(record.funList.SelectFile, slot, fileId & 0xFFFF);
  });
}

QE_API u32 SlotReset(u32 slot, u8 *atr, u32 *atrLen) {
  if (u32 rc = RemoteGuard(slot, atr, atrLen); rc != 0) return rc;
  // Checked before the card is reset, so a refused call has done nothing.
  if (atrLen == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    u8 answer[kAtrRoom] = {};
    u32 n = sizeof answer;
    if (u32 rc = CallFamily(record.funList.Reset, slot, +answer, &n); rc != 0) return rc;
    // A length beyond the buffer is refused, as copying that many bytes would read past its end.
    if (n > sizeof answer) return static_cast<u32>(QE_ERR_INVALID_DATA);
    return QeGetReturnData(answer, n, atr, atrLen);
  });
}
