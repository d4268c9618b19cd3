#include "token/driver/apdu_exchange.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/usb/usb_result.h"

namespace qe::drv {

namespace {

constexpr u32 kEnvelopePiece = 255;
constexpr u32 kSwMoreData = DRV_CARD_SW | 0x6AA6;

bool IsGetResponse(u32 rc) { return (rc & 0xFFFFFF00u) == (DRV_CARD_SW | 0x6100); }

// A receive buffer of the transports' full size, made once per thread (only its pointer is thread-local);
// null when there is no memory for it.
u8 *ThreadScratch() {
  thread_local std::unique_ptr<u8[]> scratch;
  if (!scratch) scratch.reset(new (std::nothrow) u8[kTransportAnswerRoom]);
  return scratch.get();
}

// One transport exchange into at most `room` bytes. The transports know no capacity, so an answer goes
// through a buffer of their full size unless the caller's is at least that large.
class Exchanger {
 public:
  explicit Exchanger(BlkParamSendTag *ctx) : ctx_(ctx) {}

  u32 Send(const u8 *apdu, u32 len, u8 *out, u32 room, u32 *got) {
    *got = 0;
    u32 n = 0;
    u32 rc;
    if (out != nullptr && room >= kTransportAnswerRoom) {
      rc = ctx_->sendApdu(ctx_->connection, ctx_->mode, apdu, len, out, &n);
      n = std::min(n, room);
    } else {
      u8 *scratch = ThreadScratch();
      if (scratch == nullptr) return QE_ERR_NO_MEMORY;
      rc = ctx_->sendApdu(ctx_->connection, ctx_->mode, apdu, len, scratch, &n);
      n = std::min(n, kTransportAnswerRoom);
      u32 received = n;
      if (out != nullptr) std::memcpy(out, scratch, std::min(n, room));
      // Answers may carry secrets; the buffer outlives the exchange.
      QeMemSafeClear(scratch, received);
      if (out == nullptr) {
        n = 0;
      } else if (n > room) {
        *got = room;
        return QE_ERR_BUFFER_TOO_SMALL;
      }
    }
    *got = n;
    return rc;
  }

 private:
  BlkParamSendTag *ctx_;
};

// Sends the whole command as the data of ENVELOPE commands, then an empty ENVELOPE whose answer is the
// command's answer.
u32 SendEnveloped(Exchanger &x, const u8 *apdu, u32 len, u8 *out, u32 room, u32 *got) {
  u8 piece[5 + kEnvelopePiece] = {0x00, 0xC2, 0x00, 0x00, 0x00};
  for (u32 off = 0; off < len; off += kEnvelopePiece) {
    u32 n = std::min(kEnvelopePiece, len - off);
    piece[4] = static_cast<u8>(n);
    std::memcpy(piece + 5, apdu + off, n);
    u32 ignored;
    if (u32 rc = x.Send(piece, 5 + n, nullptr, 0, &ignored); rc != 0) return rc;
  }
  const u8 last[5] = {0x00, 0xC2, 0x00, 0x00, 0x00};
  return x.Send(last, 5, out, room, got);
}

}  // namespace

u32 ParamSendApduEx(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 respCapacity, u32 *respLen) {
  if (respLen != nullptr) *respLen = 0;
  if (ctx == nullptr || ctx->sendApdu == nullptr || apdu == nullptr || len == 0) return DRV_ERR_PARAM;
  Exchanger x(ctx);
  u8 *out = resp != nullptr && respLen != nullptr ? resp : nullptr;
  u32 room = out != nullptr ? respCapacity : 0;
  u32 total = 0, got = 0;
  u32 rc = len >= 7 && ctx->chaining == 1 && apdu[4] == 0 ? SendEnveloped(x, apdu, len, out, room, &got)
                                                          : x.Send(apdu, len, out, room, &got);
  total += got;
  for (u32 round = 0; rc == kSwMoreData || IsGetResponse(rc); ++round) {
    if (round == kMaxContinuations) return DRV_ERR_READ;  // a token that never ends its answer
    u8 next[5] = {0x00, 0xA6, 0x00, 0x00, 0x08};
    if (rc != kSwMoreData) {
      next[1] = 0xC0;
      next[4] = static_cast<u8>(rc & 0xFF);
    }
    rc = x.Send(next, 5, out != nullptr ? out + total : nullptr, room - total, &got);
    total += got;
  }
  if (out != nullptr) *respLen = total;
  return rc;
}

}  // namespace qe::drv

QE_API u32 ParamSendApdu(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return qe::drv::ParamSendApduEx(ctx, apdu, len, resp, qe::drv::kTransportAnswerRoom, respLen);
}
