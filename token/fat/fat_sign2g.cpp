// Second-generation signing: the message split into commands, and the wait for the user's button on the
// token with a confirmation tip, bounded by a deadline that renewals cannot push out for ever.
#include <algorithm>
#include <cstring>
#include <future>
#include <functional>
#include <thread>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/runtime/clock.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/shared/ui_request.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_confirm.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_variants.h"
#include "token/usb/usb_result.h"

using namespace qe::fat;

namespace {

constexpr u32 kFirstPart = 1920, kFirstPartWithZa = 1888, kCommandRoom = 2048;
constexpr u32 kPollPauseMs = 200;
constexpr u32 kKoprPollParameter = 0x81;
constexpr u32 kDefaultTimeoutSeconds = 300;
constexpr u32 kMaxRenewals = 3;  // the whole wait never exceeds four time-outs
constexpr u32 kNoMidValue = 0xFFFFFFFFu;

bool IsCard(u32 rc, u16 sw) { return rc == (DRV_CARD_SW | sw); }

u64 NowMs() { return static_cast<u64>(qe::CurrentClock().UnixMicroseconds() / 1000); }

u32 MapSignStatus(u32 rc) { return IsCard(rc, 0x6FEB) ? FAT_ERR_SIGN_REFUSED : rc; }

}  // namespace

u32 qe::fat::Sign2GSendParts(u32 slot, u16 keyFid, u8 p2, const BlkSign2GRequestTag *request, const u8 *lead,
                             u32 leadLen, const u32 *parts, u32 count, u8 *out, u32 *outLen) {
  const bool noMid = request->count == kNoMidValue;
  const u8 *state = noMid ? nullptr : request->midValue;
  const u32 stateLen = noMid ? 0 : request->midLen;
  const u8 tail = static_cast<u8>(request->tail);
  if (count <= 1)
    return MapSignStatus(CosSign2GLead(slot, keyFid, p2, 0x01, lead, leadLen, state, stateLen, request->count, tail,
                                       request->data, request->dataLen, out, outLen));
  u8 none[16];
  u32 noneLen = sizeof none;
  u32 rc = CosSign2GLead(slot, keyFid, p2, 0x04, lead, leadLen, state, stateLen, request->count, tail, request->data,
                         parts[0], none, &noneLen);
  u32 done = parts[0];
  for (u32 i = 1; rc == 0 && i + 1 < count; ++i) {
    noneLen = sizeof none;
    rc = CosSign2G(slot, keyFid, 0, 0x05, nullptr, 0, 0, 0, request->data + done, parts[i], none, &noneLen);
    done += parts[i];
  }
  if (rc != 0) {
    *outLen = 0;
    return MapSignStatus(rc);
  }
  return MapSignStatus(CosSign2G(slot, keyFid, 0, 0x06, nullptr, 0, 0, 0, request->data + done, parts[count - 1], out,
                                 outLen));
}

QE_API u32 Sign2GSendApdu(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg, const BlkSign2GRequestTag *request,
                          u8 *out, u32 *outLen) {
  if (request == nullptr || outLen == nullptr || (request->data == nullptr && request->dataLen != 0) ||
      request->midLen > sizeof request->midValue)
    return QE_ERR_INVALID_PARAM;
  const bool noMid = request->count == kNoMidValue;
  const u32 first = cardKeyAlg == 1 && noMid && request->zaFlag == 1 ? kFirstPartWithZa : kFirstPart;
  const u8 p2 = static_cast<u8>(cardHashAlg);
  if (request->dataLen <= first) return Sign2GSendParts(slot, keyFid, p2, request, nullptr, 0, nullptr, 1, out, outLen);
  u32 hashState = 0;
  if (QeHashGetParam(request->hashAlg, nullptr, &hashState, nullptr) != 0 || hashState >= kCommandRoom)
    return QE_ERR_INVALID_PARAM;
  const u32 chunk = kCommandRoom - hashState;
  std::vector<u32> parts{first};
  u32 done = first;
  while (request->dataLen - done > chunk) parts.push_back(chunk), done += chunk;
  parts.push_back(request->dataLen - done);
  return Sign2GSendParts(slot, keyFid, p2, request, nullptr, 0, parts.data(), static_cast<u32>(parts.size()), out,
                         outLen);
}

// The tip block of a second-generation signing: kind 1, the enabled flag, the deadline (milliseconds since
// 1970, low 32 bits), the text flag and text, and the time-out in seconds.
constexpr u32 kTipDeadline = 8, kTipTextFlag = 12, kTipText = 16, kTipTextMax = 2048,
              kTipTimeout = 3100;  // the enabled flag at 4 is the confirmation's own
constexpr u32 kConfirmTipRequest = 0x10000 + UI_KIND_CONFIRM_TIP;

QE_API u32 PlatformUiResetTimeout2GSign(u32, void *request) {
  if (request == nullptr) return FAT_ERR_PARAM;
  // The view is updated from a copy: the caller's request stays as it was shown.
  BlkUiRequestTag copy;
  std::memcpy(&copy, request, sizeof copy);
  if (copy.kind == kConfirmTipRequest && UiField<u32>(&copy, ui_offset::kTip) == 1) {
    const u64 seconds = NowMs() / 1000 + UiField<u32>(&copy, ui_offset::kTip + kTipTimeout);
    SetUiField(&copy, ui_offset::kTip + kTipDeadline, static_cast<u32>(seconds * 1000));
    UiMidConfirmTipUpdate(&copy);
  }
  QeMemSafeClear(&copy, sizeof copy);
  return 0;
}

QE_API u32 FatUiGetTokenKeyPressStatus(u32 slot, void *request, u8 *out, u32 *outLen, u32 *again) {
  bool renewed = false;
  u32 rc = PollKeyPress(slot, out, outLen, again, &renewed);
  if (rc == 0 && renewed && request != nullptr && gc_blkCustFunFat.UiResetTimeout != nullptr)
    gc_blkCustFunFat.UiResetTimeout(slot, request);
  return rc;
}

namespace {

// The wait for the button: the answer goes to out; renewals move the deadline, never past the limit.
struct ButtonWait {
  u8 *out;
  u32 timeoutSeconds;
  u64 deadlineMs, limitMs;
};

// One round of the wait, called by the UI request layer (request null in no-UI mode). A renewal moves the
// deadline; once it passed the operation is cancelled on the token.
u32 PollButton(u32 slot, void *request, void *context, u32 *status, u32 *again) {
  auto *wait = static_cast<ButtonWait *>(context);
  u32 len = *status;
  bool renewed = false;
  u32 rc = PollKeyPress(slot, wait->out, &len, again, &renewed);
  *status = len;
  if (rc != 0 || *again == 0) return rc;
  if (renewed) {
    wait->deadlineMs = std::min<u64>(NowMs() + u64{wait->timeoutSeconds} * 1000, wait->limitMs);
    if (request != nullptr && gc_blkCustFunFat.UiResetTimeout != nullptr) gc_blkCustFunFat.UiResetTimeout(slot, request);
  }
  if (NowMs() >= wait->deadlineMs) {
    FatUiTokenKeyCancelPress(slot);
    *again = 0;
    *status = 0;
    return QE_ERR_TIMEOUT;
  }
  // Without a view nothing paces the rounds but the token's own wait command.
  if (request == nullptr) qe::CurrentClock().Sleep(kPollPauseMs);
  return 0;
}

u32 CancelButton(u32 slot, u32) { return FatUiTokenKeyCancelPress(slot); }

}  // namespace

namespace {

// The tip of a signature: kind 1 with the hook's time-out (a default when it gives none), the enabled flag,
// the text and the UI configuration; prepared, not yet shown.
u32 PrepareSignTip(u32 slot, const BlkSign2GRequestTag *request, TokenConfirmation &tip, u32 *timeoutSeconds) {
  if (gc_blkCustFunFat.ConfirmUiParam == nullptr) return QE_ERR_INVALID_DATA;
  u32 enabled = 0;
  if (u32 rc = gc_blkCustFunFat.ConfirmUiParam(slot, 1, timeoutSeconds, &enabled); rc != 0) return rc;
  if (*timeoutSeconds == 0) *timeoutSeconds = kDefaultTimeoutSeconds;
  tip.SetEnabled(enabled);
  const size_t textLen = strnlen(request->text, sizeof request->text);
  tip.Put(kTipTextFlag, textLen != 0);
  tip.PutBytes(kTipText, request->text, static_cast<u32>(std::min<size_t>(textLen, kTipTextMax - 1)));
  // The UI configuration of a confirmation on the token (kind 4) carries the device information; it is read
  // with or without a view, and a signature whose configuration cannot be read fails.
  BlkUiConfigTag ui{};
  if (u32 rc = FatTokenUiGetConfig(slot, 0, 4, &ui); rc != 0) return rc;
  tip.SetUiConfig(ui);
  return tip.Prepare();
}

// The deadline of the wait from now, into the wait and the tip; then the tip is shown.
u32 ShowWithDeadline(TokenConfirmation &tip, u32 timeoutSeconds, ButtonWait *wait) {
  const u64 now = NowMs();
  wait->timeoutSeconds = timeoutSeconds;
  wait->deadlineMs = now + u64{timeoutSeconds} * 1000;
  wait->limitMs = wait->deadlineMs + u64{kMaxRenewals} * timeoutSeconds * 1000;
  tip.Put(kTipDeadline, static_cast<u32>((now / 1000 + timeoutSeconds) * 1000));
  tip.Put(kTipTimeout, timeoutSeconds);
  return tip.Show();
}

bool WaitsForButton(u32 rc) { return IsCard(rc, 0x908A) || IsCard(rc, 0x908C); }

// The KOPR wait: polled on the caller's thread once the signing thread has sent every command.
struct KoprWait {
  ButtonWait button;
  std::shared_future<void> sent;  // ready once the thread sent every command (bounded by the device layer)
  const u32 *sendResult;
};

u32 PollKopr(u32 slot, void *, void *context, u32 *status, u32 *again) {
  auto *wait = static_cast<KoprWait *>(context);
  wait->sent.wait();
  if (*wait->sendResult != 0 && !WaitsForButton(*wait->sendResult)) return *again = 0, *wait->sendResult;
  u32 len = *status;
  u32 rc = FatUiGetTokenKeyPressStatusForKOPR(slot, kKoprPollParameter, wait->button.out, &len, again);
  *status = len;
  if (rc != 0 || *again == 0) return rc;
  if (NowMs() >= wait->button.deadlineMs) {
    FatUiTokenKeyCancelPress(slot);
    *again = 0;
    *status = 0;
    return QE_ERR_TIMEOUT;
  }
  qe::CurrentClock().Sleep(kPollPauseMs);
  return 0;
}

}  // namespace

u32 qe::fat::Sign2GWithTip(u32 slot, const BlkSign2GRequestTag *request, u8 *out, u32 *outLen,
                           const std::function<u32(u8 *, u32 *)> &send) {
  if (request == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u32 timeoutSeconds = 0;
  TokenConfirmation tip(slot, 0, 1);
  if (u32 rc = PrepareSignTip(slot, request, tip, &timeoutSeconds); rc != 0) return rc;
  const u32 capacity = *outLen;
  u32 rc = send(out, outLen);
  if (!WaitsForButton(rc)) return rc;
  *outLen = capacity;
  ButtonWait wait{out, 0, 0, 0};
  if (u32 shown = ShowWithDeadline(tip, timeoutSeconds, &wait); shown != 0) return *outLen = 0, shown;
  u32 room = capacity;
  rc = UiMidGetUserOperation(slot, tip.Request(), PollButton, CancelButton, &wait, &room);
  *outLen = rc == 0 ? room : 0;
  return rc;
}

u32 qe::fat::Sign2GOnThread(u32 slot, const BlkSign2GRequestTag *request, u8 *out, u32 *outLen,
                            const std::function<u32(u8 *, u32 *)> &send, bool sendOnly) {
  if (request == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u32 timeoutSeconds = 0;
  TokenConfirmation tip(slot, 0, 1);
  if (u32 rc = PrepareSignTip(slot, request, tip, &timeoutSeconds); rc != 0) return rc;
  const u32 capacity = *outLen;
  KoprWait kopr{{out, 0, 0, 0}, {}, nullptr};
  if (u32 shown = ShowWithDeadline(tip, timeoutSeconds, &kopr.button); shown != 0) return *outLen = 0, shown;
  std::promise<void> sent;
  kopr.sent = sent.get_future().share();
  u32 sendResult = 0, threadResult = 0, threadLen = 0;
  // The thread holds no lock of its own: the caller keeps the slot's device lock for both threads, and only
  // one of them talks to the token at a time (the KOPR poll starts once every command went out).
  std::thread worker([&] {
    u8 discarded[512];
    u32 len = sendOnly ? static_cast<u32>(sizeof discarded) : capacity;
    sendResult = send(sendOnly ? discarded : out, &len);
    QeMemSafeClear(discarded, sizeof discarded);
    sent.set_value();
    if (sendOnly) return;
    threadResult = sendResult, threadLen = sendResult == 0 ? len : 0;
    if (WaitsForButton(sendResult)) {
      u32 room = capacity;
      threadResult = UiMidGetKeyPressStatus(slot, tip.Request(), PollButton, &kopr.button, &room);
      threadLen = threadResult == 0 ? room : 0;
    }
    UiMidConfirmTipEnd2(tip.Request());
  });
  u32 rc = 0;
  if (sendOnly) {
    kopr.sendResult = &sendResult;
    u32 room = capacity;
    rc = UiMidGetUserOperation(slot, tip.Request(), PollKopr, CancelButton, &kopr, &room);
    worker.join();
    *outLen = rc == 0 ? room : 0;
    return rc;
  }
  // The view runs until the thread ends it; without a view there is only the thread to wait for.
  if (UiMidIsNoUi() == 0) UiMidConfirmTipWait(tip.Request(), static_cast<u32>(kopr.button.limitMs - NowMs()));
  worker.join();
  *outLen = threadLen;
  return threadResult;
}

QE_API u32 FatUiGetTokenKeyPressStatusForKOPR(u32 slot, u32 parameter, u8 *out, u32 *outLen, u32 *pending) {
  if (outLen == nullptr || pending == nullptr) return QE_ERR_INVALID_PARAM;
  *pending = 0;
  const u32 capacity = out != nullptr ? *outLen : 0;
  *outLen = 0;
  const u8 poll[] = {0x80, 0x38, 0x02, static_cast<u8>(parameter), 0x00};
  u8 none[16];
  u32 got = 0;
  const u32 rc = SendPlain(slot, poll, sizeof poll, none, sizeof none, &got);
  if (IsCard(rc, 0x6FF3) || IsCard(rc, 0x6FF4) || IsCard(rc, 0x6FF7)) return *pending = 1, 0u;
  if (IsCard(rc, 0x6FF8)) return FAT_ERR_USER_CANCEL;
  if (IsCard(rc, 0x6FF9)) return FAT_ERR_TOKEN_TIMEOUT;
  if (rc != 0) return rc;
  const u8 fetch[] = {0x80, 0x38, 0x03, 0x00, 0x00};
  u32 len = 0;
  if (u32 r = SendWrapped(slot, fetch, sizeof fetch, out != nullptr ? out : none, capacity, &len); r != 0) return r;
  *outLen = len;
  return 0;
}

QE_API u32 PlatformSign2GWithTip(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                 const BlkSign2GRequestTag *request, u8 *out, u32 *outLen) {
  return Sign2GWithTip(slot, request, out, outLen, [&](u8 *o, u32 *l) {
    return Sign2GSendApdu(slot, keyFid, cardKeyAlg, cardHashAlg, request, o, l);
  });
}
