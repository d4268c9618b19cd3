// The entry points of secure messaging: the agreement of each mode, and the exported forms whose send
// functions take no answer capacity.
#include <cstring>
#include <memory>
#include <new>

#include "common/runtime/qe_result.h"
#include "token/driver/secure_messaging.h"

namespace qe::drv {

// Modes 3 and 5 agree with RSA, 4 and 6 with SM2; the higher of each pair sets the time flag. Mode
// 2 is the legacy agreement, and the plain modes 0 and 1 are refused.
u32 SmPrepare(u32 mode, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm) {
  if (send == nullptr || sm == nullptr) return DRV_ERR_PARAM;
  switch (mode) {
    case 3: return SmPrepareRsa(0, send, ctx, sm);
    case 5: return SmPrepareRsa(1, send, ctx, sm);
    case 4: return SmPrepareSm2(0, send, ctx, sm);
    case 6: return SmPrepareSm2(1, send, ctx, sm);
    case 2: return SmPrepareLegacy(send, ctx, sm);
    default: return DRV_ERR_PARAM;
  }
}

u32 SmAgreementExchange(SendFunction send, BlkParamSendTag *ctx, const u8 *request, u32 len, u32 timeFlag,
                        u32 expected, u8 *answer, u32 room, u32 *keyVersion) {
  u32 answerLen = 0;
  u32 rc = send(ctx, request, len, answer, room, &answerLen);
  if (rc == (DRV_CARD_SW | 0x6FF2)) return rc;
  // The exact length must be established before the prefix is read. With the time flag, `expected`
  // has to be at least 4, since bytes 2 and 3 hold the version: 00 02 gives 2.
  if (rc != 0 || answerLen != expected) return SM_ERR_AGREEMENT;
  *keyVersion = timeFlag ? (u32{answer[2]} << 8 | answer[3]) : 0;
  return 0;
}

namespace {

// An outside caller's send function, which needs room for a whole answer, behind the capacity form.
thread_local PFN_ParamSendApdu tl_outsideSend = nullptr;

// Receives into a full-size buffer, then copies only what fits the caller's capacity.
u32 OutsideSend(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 respCapacity, u32 *respLen) {
  std::unique_ptr<u8[]> room(new (std::nothrow) u8[kTransportAnswerRoom]);
  if (!room) return QE_ERR_NO_MEMORY;
  u32 n = 0;
  u32 rc = tl_outsideSend(ctx, apdu, len, room.get(), &n);
  // The reported length is capped to the buffer, so the copy below cannot read past it.
  if (n > kTransportAnswerRoom) n = kTransportAnswerRoom;
  // An answer that does not fit is dropped whole, and this error replaces the send function's own
  // result.
  if (n > respCapacity) return QE_ERR_BUFFER_TOO_SMALL;
  std::memcpy(resp, room.get(), n);
  if (respLen != nullptr) *respLen = n;
  return rc;
}

// SendFunction has no place for a second function pointer, so the outside function is remembered
// per thread. The agreement must therefore run on the same thread, before another Adapt replaces
// it. The library's own function needs no detour and maps to its capacity form.
SendFunction Adapt(PFN_ParamSendApdu send) {
  if (send == nullptr) return nullptr;
  if (send == ParamSendApdu) return ParamSendApduEx;
  tl_outsideSend = send;
  return OutsideSend;
}

}  // namespace

}  // namespace qe::drv

using namespace qe::drv;

QE_API u32 SecureMessagePrepare(u32 mode, PFN_ParamSendApdu send, BlkParamSendTag *ctx, BlkSmContextTag *sm) {
  // A null send function stays null through Adapt and is refused by SmPrepare.
  return SmPrepare(mode, Adapt(send), ctx, sm);
}

QE_API u32 ApduSmPrepareV3_RSA(u32 timeFlag, BlkParamSendTag *ctx, PFN_ParamSendApdu send, BlkSmContextTag *sm) {
  // Checked before Adapt, so a refused call leaves the thread's remembered function alone.
  if (send == nullptr || sm == nullptr) return DRV_ERR_PARAM;
  return SmPrepareRsa(timeFlag, Adapt(send), ctx, sm);
}

QE_API u32 ApduSmPrepareV3_SM2(u32 timeFlag, BlkParamSendTag *ctx, PFN_ParamSendApdu send, BlkSmContextTag *sm) {
  if (send == nullptr || sm == nullptr) return DRV_ERR_PARAM;
  return SmPrepareSm2(timeFlag, Adapt(send), ctx, sm);
}
