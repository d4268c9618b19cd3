// Second-generation signing: the message split into commands, and the wait for the user's button on the
// token with a confirmation tip, bounded by a deadline that renewals cannot push out for ever.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/runtime/clock.h"
#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_confirm.h"
#include "token/fat/fat_confirm_seam.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_variants.h"
#include "token/usb/usb_result.h"

namespace qe::fat {

namespace {
std::atomic<const BlkFatConfirmUiTag *> g_ui{nullptr};
}

void SetConfirmUi(const BlkFatConfirmUiTag *ui) { g_ui = ui; }
const BlkFatConfirmUiTag *ConfirmUi() { return g_ui.load(); }

}  // namespace qe::fat

using namespace qe::fat;

namespace {

constexpr u32 kFirstPart = 1920, kFirstPartWithZa = 1888, kCommandRoom = 2048;
constexpr u32 kPollPauseMs = 200;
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

QE_API u32 PlatformUiResetTimeout2GSign(u32, void *request) {
  if (request == nullptr) return FAT_ERR_PARAM;
  auto *tip = static_cast<BlkFatConfirmTipTag *>(request);
  if (tip->kind != 1) return 0;
  tip->deadlineMs = std::min<u64>(NowMs() + u64{tip->timeoutSeconds} * 1000, tip->limitMs);
  if (const BlkFatConfirmUiTag *ui = ConfirmUi(); ui != nullptr && ui->Update != nullptr) ui->Update(0, tip);
  return 0;
}

QE_API u32 FatUiGetTokenKeyPressStatus(u32 slot, void *request, u8 *out, u32 *outLen, u32 *again) {
  bool renewed = false;
  u32 rc = PollKeyPress(slot, out, outLen, again, &renewed);
  if (rc == 0 && renewed && gc_blkCustFunFat.UiResetTimeout != nullptr) gc_blkCustFunFat.UiResetTimeout(slot, request);
  return rc;
}

namespace {

u32 WaitForButton(u32 slot, BlkFatConfirmTipTag &tip, u8 *out, u32 *outLen) {
  const BlkFatConfirmUiTag *ui = ConfirmUi();
  if (ui != nullptr && ui->Show != nullptr)
    if (u32 rc = ui->Show(slot, &tip); rc != 0) return rc;
  const u32 capacity = *outLen;
  for (;;) {
    if (ui != nullptr && ui->Cancelled != nullptr && ui->Cancelled(slot)) {
      FatUiTokenKeyCancelPress(slot);
      *outLen = 0;
      return FAT_ERR_USER_CANCEL;
    }
    u32 again = 0, len = capacity;
    u32 rc = FatUiGetTokenKeyPressStatus(slot, &tip, out, &len, &again);
    *outLen = len;
    if (rc != 0 || again == 0) return rc;
    if (NowMs() >= tip.deadlineMs) {
      FatUiTokenKeyCancelPress(slot);
      *outLen = 0;
      return QE_ERR_TIMEOUT;
    }
    qe::CurrentClock().Sleep(kPollPauseMs);
  }
}

}  // namespace

u32 qe::fat::Sign2GWithTip(u32 slot, const BlkSign2GRequestTag *request, u8 *out, u32 *outLen,
                           const std::function<u32(u8 *, u32 *)> &send) {
  if (request == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (gc_blkCustFunFat.ConfirmUiParam == nullptr) return QE_ERR_INVALID_DATA;
  BlkFatConfirmTipTag tip{};
  tip.kind = 1;
  if (u32 rc = gc_blkCustFunFat.ConfirmUiParam(slot, 1, &tip.timeoutSeconds, &tip.enabled); rc != 0) return rc;
  if (tip.timeoutSeconds == 0) tip.timeoutSeconds = kDefaultTimeoutSeconds;
  const size_t textLen = strnlen(request->text, sizeof request->text);
  tip.hasText = textLen != 0;
  std::memcpy(tip.text, request->text, std::min(textLen, sizeof tip.text - 1));
  const u32 capacity = *outLen;
  u32 rc = send(out, outLen);
  if (IsCard(rc, 0x908A) || IsCard(rc, 0x908C)) {
    *outLen = capacity;
    const u64 now = NowMs();
    tip.deadlineMs = now + u64{tip.timeoutSeconds} * 1000;
    tip.limitMs = tip.deadlineMs + u64{kMaxRenewals} * tip.timeoutSeconds * 1000;
    rc = WaitForButton(slot, tip, out, outLen);
    if (const BlkFatConfirmUiTag *ui = qe::fat::ConfirmUi(); ui != nullptr && ui->End != nullptr) ui->End(slot);
  }
  return rc;
}

QE_API u32 PlatformSign2GWithTip(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                 const BlkSign2GRequestTag *request, u8 *out, u32 *outLen) {
  return Sign2GWithTip(slot, request, out, outLen, [&](u8 *o, u32 *l) {
    return Sign2GSendApdu(slot, keyFid, cardKeyAlg, cardHashAlg, request, o, l);
  });
}
