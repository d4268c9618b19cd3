// Waiting for a finger on a GM token: the card answers a registration or verification with a progress status
// (90E0-90EA) and keeps working; the host collects the outcome with the wait command through the family's
// send hook until the comparison is done, the user cancels or the wait runs out. Every wait is bounded on
// the runtime's clock, so a token that never finishes cannot hold the slot forever.
#include <cstring>

#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"
#include "token/shared/ui_request.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_fp.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_result.h"

namespace {

constexpr u32 kCardSw = 0xE0610000;
constexpr u32 kStillWaiting = kCardSw | 0x90F0;
constexpr u32 kNotMatched = kCardSw | 0x63CF, kNoTriesLeft = kCardSw | 0x63C0;
constexpr u32 kMismatchPauseMs = 300;
constexpr u32 kPollRoom = 2048;
// Without a configured wait the token's own time-out is trusted only this long.
constexpr u32 kFallbackWaitSeconds = 300;

bool IsCard(u32 rc, u16 sw) { return rc == (kCardSw | sw); }

u32 ReportToHook(u32 slot, u32 status, void *request) {
  const auto hook = qe::gm::Hooks().UiResetPressState;
  return hook != nullptr ? hook(slot, status, request) : 0;
}

// A finished comparison in a poll answer: byte 0 set, remaining tries in bytes 1-2.
u32 Comparison(u32 slot, void *request, const u8 *answer, u32 len) {
  const u32 tries = len >= 3 ? static_cast<u32>(answer[1] << 8 | answer[2]) : 0;
  if (tries == 0) return kNoTriesLeft;
  ReportToHook(slot, kNotMatched, request);
  qe::CurrentClock().Sleep(kMismatchPauseMs);
  return kNotMatched;
}

u64 NowMs() { return static_cast<u64>(qe::CurrentClock().TickMilliseconds()); }

struct WaitState {
  u8 *answer;
  u64 deadline;  // tick milliseconds
};

u32 BoundedPoll(u32 slot, void *request, void *context, u32 *status, u32 *again) {
  auto *wait = static_cast<WaitState *>(context);
  u32 rc = GMTokenUiGetFingerPressStatus(slot, request, wait->answer, status, again);
  if (rc != 0 || again == nullptr || *again == 0) return rc;
  if (NowMs() >= wait->deadline) {
    GMTokenUiUserCancel(slot, 0);
    *again = 0;
    return GM_ERR_TIMEOUT;
  }
  return 0;
}

}  // namespace

QE_API u32 GMTokenUiGetFingerPressStatus(u32 slot, void *request, void *answer, u32 *answerLen, u32 *again) {
  if (again == nullptr) return QE_ERR_INVALID_PARAM;
  *again = 0;
  const auto send = qe::gm::Hooks().SendApdu;
  if (send == nullptr) return QE_ERR_INVALID_DATA;
  static const u8 kWait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};  // 1300 ms, little-endian
  u8 reply[kPollRoom];
  u32 len = sizeof reply;
  const u32 rc = send(slot, kWait, sizeof kWait, reply, &len);
  if (rc != 0 && rc != kStillWaiting) len = 0;
  if (answerLen != nullptr) {
    // The answer goes out only as far as the caller's room; its length says how much was there.
    const u32 room = answer != nullptr ? *answerLen : 0;
    if (answer != nullptr) std::memcpy(answer, reply, len < room ? len : room);
    *answerLen = len < room ? len : room;
  }
  // The transport's "busy longer than the wait" and the card's 90F0 are the same code.
  if (rc == kStillWaiting) {
    if (len >= 1 && reply[0] != 0) return Comparison(slot, request, reply, len);
    *again = 1;
    return 0;
  }
  if (rc == 0) return len >= 1 && reply[0] != 0 ? Comparison(slot, request, reply, len) : 0u;
  if ((rc & 0xFFFFFFF0u) == kNoTriesLeft) return rc;
  if ((rc & 0xFFFFFF00u) == (kCardSw | 0x9000)) {  // progress of the finger on the sensor
    *again = 1;
    ReportToHook(slot, rc & 0xFF, request);
    return 0;
  }
  if (IsCard(rc, 0x6FF9)) return GM_ERR_TIMEOUT;
  if (IsCard(rc, 0x6FF8)) return GM_ERR_CANCELLED;
  // Device errors and other card statuses go back as they are: a pulled token is not a cancellation.
  return rc;
}

QE_API u32 GMTokenUiUserCancel(u32 slot, u32) {
  const u32 rc = GMCosCancelFpOperation(slot);
  return IsCard(rc, 0x6FF8) || IsCard(rc, 0x6FFA) ? 0u : rc;
}

namespace qe::gm {

u32 WaitForFinger(u32 slot, void *request, u32 waitSeconds, u8 *answer, u32 *answerLen) {
  const u32 seconds = waitSeconds != 0 ? waitSeconds : kFallbackWaitSeconds;
  WaitState wait{answer, NowMs() + u64{seconds} * 1000};
  u32 room = answer != nullptr && answerLen != nullptr ? *answerLen : 0;
  const u32 rc = UiMidGetUserOperation(slot, request, BoundedPoll, GMTokenUiUserCancel, &wait, &room);
  if (answerLen != nullptr) *answerLen = rc == 0 ? room : 0;
  return rc;
}

}  // namespace qe::gm
