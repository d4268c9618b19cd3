/*
 * Runs the wait for the user's button, from tip to answer. Wait shows the tip, preparing it if
 * needed, and hands Poll and Cancel to the UI layer, which drives the polling. Each Poll asks the
 * card once through PollKeyPress and ends the wait when the deadline has passed. The time-out
 * comes from AskHook, and StartDeadline must turn it into a deadline before Wait, which reads it
 * back from the tip buffer.
 */
#include "token/fat/fat_confirm.h"

#include <cstring>

#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"
#include "token/shared/ui_request.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"
#include "token/usb/usb_result.h"

namespace qe::fat {

namespace {

constexpr u32 kTipDeadline = 8, kTipConfirmMode = 3096, kTipTimeout = 3100;
// Without a configured time-out the wait is still bounded.
constexpr u32 kFallbackTimeoutSeconds = 300;

u32 NowMs32() { return static_cast<u32>(qe::CurrentClock().UnixMicroseconds() / 1000); }

// What the poll of one wait needs: where the answer goes and until when the wait may last.
struct WaitState {
  u8 *out;
  u32 timeoutSeconds;
  u32 deadline;  // milliseconds since 1970, low 32 bits: compared by signed difference (it wraps every 49.7 days)
};

// The signed difference stays right across the wrap: with the deadline at 0xFFFFFFF0 and the clock
// at 5, it is 21 and the deadline has passed. This holds for distances below 2^31 ms, about 24
// days.
bool Passed(u32 deadline) { return static_cast<i32>(NowMs32() - deadline) >= 0; }

u32 Poll(u32 slot, void *, void *context, u32 *status, u32 *again) {
  auto *wait = static_cast<WaitState *>(context);
  u32 len = status != nullptr ? *status : 0;
  bool renewed = false;
  u32 rc = PollKeyPress(slot, wait->out, &len, again, &renewed);
  if (status != nullptr) *status = len;
  // rc is tested first because PollKeyPress reports a null again as an error, and *again must not
  // be read then.
  if (rc != 0 || *again == 0) return rc;
  if (renewed) wait->deadline = NowMs32() + wait->timeoutSeconds * 1000;
  if (Passed(wait->deadline)) {
    // The card is told to stop waiting too. The result is not used, since the time-out is reported
    // either way.
    CosOperationCancel(slot);
    *again = 0;
    return FAT_ERR_TOKEN_TIMEOUT;
  }
  return 0;
}

u32 Cancel(u32 slot, u32) { return FatUiTokenKeyCancelPress(slot); }

}  // namespace

u32 MapRefusal(u32 rc) { return IsCardStatus(rc, 0x6FF8) ? FAT_ERR_USER_CANCEL : rc; }

u32 PollKeyPress(u32 slot, u8 *out, u32 *outLen, u32 *again, bool *renewed) {
  if (outLen == nullptr || again == nullptr) return QE_ERR_INVALID_PARAM;
  *again = 0;
  if (renewed != nullptr) *renewed = false;
  static const u8 kWait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};  // 1300 ms, least significant first
  u8 none[16];
  // Without an output buffer the capacity is 0 and the answer goes to the local one, so *outLen is
  // taken as room only when out is given.
  const u32 capacity = out != nullptr ? *outLen : 0;
  u32 len = capacity;
  u32 rc = SendWrapped(slot, kWait, sizeof kWait, out != nullptr ? out : none, capacity, &len);
  *outLen = rc == 0 ? len : 0;
  // A card that still waits is no error: the result is 0 and *again tells the caller to poll once
  // more.
  if (rc == DRV_ERR_BUSY_TOO_LONG || IsCardStatus(rc, 0x90B3)) return *again = 1, 0u;
  if (IsCardStatus(rc, 0x9088) || IsCardStatus(rc, 0x9089)) {
    if (renewed != nullptr) *renewed = true;
    return *again = 1, 0u;
  }
  if (IsCardStatus(rc, 0x6FF8) || IsCardStatus(rc, 0x6FEF) || IsCardStatus(rc, 0xFFFF)) return FAT_ERR_USER_CANCEL;
  if (IsCardStatus(rc, 0x6FF9)) return FAT_ERR_TOKEN_TIMEOUT;
  return rc;
}

TokenConfirmation::TokenConfirmation(u32 slot, u32 app, u32 tipKind) : slot_(slot), app_(app) { SetKind(tipKind); }

TokenConfirmation::~TokenConfirmation() { End(); }

void TokenConfirmation::Put(u32 offset, u32 value) { PutBytes(offset, &value, 4); }

void TokenConfirmation::PutBytes(u32 offset, const void *data, u32 len) {
  // Checking the offset first keeps the subtraction from wrapping. Four bytes at 3100 just fit
  // into 3104, and a write that does not fit is dropped silently.
  if (offset <= kConfirmTipSize && len <= kConfirmTipSize - offset) std::memcpy(tip_ + offset, data, len);
}

u32 TokenConfirmation::AskHook(u32 confirmKind) {
  if (gc_blkCustFunFat.ConfirmUiParam == nullptr) return QE_ERR_INVALID_DATA;
  if (u32 rc = gc_blkCustFunFat.ConfirmUiParam(slot_, confirmKind, &timeoutSeconds_, &enabled_); rc != 0) return rc;
  SetEnabled(enabled_);
  return 0;
}

u32 TokenConfirmation::LoadConfiguration() {
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot_, &cfg); rc != 0) return rc;
  Put(kTipConfirmMode, cfg->confirmMode);
  if (u32 rc = FatTokenUiGetConfig(slot_, app_, 4, &ui_); rc != 0) return rc;
  // Set only after both loads succeeded, so the next Prepare tries again after a failure.
  haveUi_ = true;
  return 0;
}

u32 TokenConfirmation::Prepare() {
  if (prepared_) return 0;
  if (!haveUi_)
    if (u32 rc = LoadConfiguration(); rc != 0) return rc;
  if (UiMidConfirmTipPre(&ui_, tip_, &request_) != 0) return FAT_ERR_UI;
  prepared_ = true;
  return 0;
}

void TokenConfirmation::StartDeadline() {
  if (timeoutSeconds_ == 0) return;
  const u64 seconds = static_cast<u64>(qe::CurrentClock().UnixMicroseconds() / 1000000);
  // Counted from whole seconds: at 1000.7 s with a time-out of 30 the deadline is 1030000 ms, 29.3
  // s away. The cast keeps the low 32 bits, the same form NowMs32 gives.
  Put(kTipDeadline, static_cast<u32>((seconds + timeoutSeconds_) * 1000));
  Put(kTipTimeout, timeoutSeconds_);
}

u32 TokenConfirmation::Wait(u8 *out, u32 *outLen) {
  if (u32 rc = Show(); rc != 0) return rc;
  u32 deadline;
  std::memcpy(&deadline, tip_ + kTipDeadline, 4);
  WaitState wait{out, timeoutSeconds_ != 0 ? timeoutSeconds_ : kFallbackTimeoutSeconds, deadline};
  // Without a time-out StartDeadline leaves the tip alone, so the deadline is counted from here
  // instead.
  if (timeoutSeconds_ == 0) wait.deadline = NowMs32() + kFallbackTimeoutSeconds * 1000;
  u32 room = out != nullptr && outLen != nullptr ? *outLen : 0;
  u32 rc = UiMidGetUserOperation(slot_, request_, Poll, Cancel, &wait, &room);
  if (outLen != nullptr) *outLen = rc == 0 ? room : 0;
  return rc;
}

u32 TokenConfirmation::Show() {
  if (u32 rc = Prepare(); rc != 0) return rc;
  return UiMidConfirmTipShow(request_, tip_) != 0 ? FAT_ERR_UI : 0;
}

void TokenConfirmation::End() {
  // The destructor calls this as well, so the flag keeps a tip from being ended twice. Afterwards
  // Prepare can set up a new one.
  if (!prepared_) return;
  UiMidConfirmTipEnd(&request_);
  request_ = nullptr;
  prepared_ = false;
}

}  // namespace qe::fat

QE_API u32 FatUiTokenKeyCancelPress(u32 slot) {
  u32 rc = CosOperationCancel(slot);
  // Status 0x6FFA counts as a successful cancel, and other errors reach the caller unchanged.
  return qe::fat::IsCardStatus(rc, 0x6FFA) ? 0 : rc;
}
