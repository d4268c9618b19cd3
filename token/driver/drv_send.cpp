// DrvSendApdu: one exchange in plain or secure-messaging mode, tried a second time when the token asks for
// it (6FFA) or when its session has to be agreed afresh (6FFB, 6FFF).
#include <cstring>

#include "token/driver/apdu_exchange.h"
#include "token/driver/drv_state.h"
#include "token/driver/secure_messaging.h"

using namespace qe::drv;

namespace {

constexpr u32 kSw6FF2 = DRV_CARD_SW | 0x6FF2;
constexpr u32 kSw6FFF = DRV_CARD_SW | 0x6FFF;

// A wrapped exchange whose outer status word carries every bit of 6A80 means the token lost the session.
bool LooksLikeLostSession(u32 rc) { return (rc & 0xFFFF0000u) == DRV_CARD_SW && (rc & 0x6A80u) == 0x6A80u; }

// The exchange context of a slot: its transport, chaining flag and connection.
u32 SlotContext(u32 slot, u32 transportMode, BlkParamSendTag &ctx) {
  const DeviceRecord *r = SharedRecord(slot);
  BlkDrvProtocolFuncTag t;
  if (r == nullptr) return DRV_ERR_DEVICE_GONE;
  if (u32 rc = GetProtocolFunc(r->kind, &t); rc != 0) return rc;
  ctx = BlkParamSendTag{t.SendApdu, (r->flags & kRecordEnvelope) ? 1u : 0u, Global().slots[slot - 1].connection,
                        transportMode};
  return 0;
}

u32 PlainRound(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 cap, u32 *respLen) {
  BlkParamSendTag ctx;
  if (u32 rc = SlotContext(slot, mode, ctx); rc != 0) return rc;
  u32 rc = ParamSendApduEx(&ctx, apdu, len, resp, cap, respLen);
  // The shared record loses its connected mark, but this process keeps its handle; DrvDetectChange
  // later decides through CheckDev whether the slot is gone. The record cannot be null here, since
  // SlotContext has just found it.
  if (rc == kSw6FF2) SharedRecord(slot)->flags &= ~kRecordConnected;
  return rc;
}

// Agrees a session if none stands, wraps the command, sends it and unwraps the answer. The
// transport gets mode 0, since `mode` here selects only the wrapping.
u32 WrappedRound(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 cap, u32 *respLen) {
  BlkDrvSlotTag &s = Global().slots[slot - 1];
  BlkParamSendTag ctx;
  if (u32 rc = SlotContext(slot, 0, ctx); rc != 0) return rc;
  // Bit 0 marks a standing session. Clearing the flags elsewhere is enough to make the next
  // wrapped exchange agree a new one.
  if ((s.sm.flags & 1u) == 0) {
    if (u32 rc = SmPrepare(mode, ParamSendApduEx, &ctx, &s.sm); rc != 0) return rc;
    s.sm.flags |= 1u;
  }
  u8 command[kSmBufferRoom];
  const u8 *out = apdu;
  u32 outLen = len;
  // A wait command goes out as it stands, though its answer is still unwrapped.
  if (!IsWaitCommand(apdu, len)) {
    outLen = sizeof command;
    if (u32 rc = SmPackage(mode, &s.sm, apdu, len, command, &outLen); rc != 0) return rc;
    out = command;
  }
  u8 answer[kSmBufferRoom];
  u32 answerLen = 0;
  u32 rc = ParamSendApduEx(&ctx, out, outLen, answer, sizeof answer, &answerLen);
  std::memset(command, 0, sizeof command);
  // Outer words such as 6A80, 6A82 and 6FFB all pass the bit test and become 6FFF, which makes
  // DrvSendApduEx drop the session; 6985 does not pass and is returned as it is.
  if (LooksLikeLostSession(rc)) return kSw6FFF;
  if (rc != 0) return rc;
  return SmUnpackage(mode, &s.sm, answer, answerLen, resp, cap, respLen);
}

}  // namespace

// Modes 0 and 1 are sent plain, 2 to 6 wrapped. The loop ends after the first round unless the
// status word calls for another.
u32 DrvSendApduEx(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 respCapacity, u32 *respLen) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  if (s->connection == 0) return DRV_ERR_DEVICE_GONE;
  if (respLen != nullptr) *respLen = 0;
  if (mode > 6 || apdu == nullptr || len == 0) return DRV_ERR_PARAM;
  const bool wait = IsWaitCommand(apdu, len);
  u32 rc = 0;
  for (int round = 0; round < 2; ++round) {
    // A length reported by the first round must not survive into a second one that brings no
    // answer.
    if (round == 1 && respLen != nullptr) *respLen = 0;
    rc = mode <= 1 ? PlainRound(slot, mode, apdu, len, resp, respCapacity, respLen)
                   : WrappedRound(slot, mode, apdu, len, resp, respCapacity, respLen);
    u32 sw = rc & 0xFFFF;
    // Success and failures that are not card status words are final.
    if ((rc & 0xFFFF0000u) != DRV_CARD_SW) return rc;
    if (sw == 0x6FFB || sw == 0x6FFF) {
      s->sm.flags = 0;
      // A wait command is not repeated once the session is lost. The caller gets the status word,
      // and the next wrapped exchange agrees a new session.
      if (wait && round == 0) return rc;
    } else if (sw != 0x6FFA) {
      return rc;
    }
  }
  return rc;
}

// A non-null resp must have room for kTransportAnswerRoom bytes, as no capacity is passed in.
QE_API u32 DrvSendApdu(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return DrvSendApduEx(slot, mode, apdu, len, resp, resp != nullptr ? kTransportAnswerRoom : 0, respLen);
}
