// Settings and maintenance of the token: initialisation with the user's button, random numbers, the warning
// text, media id, raw commands, reset, the card's software setting, the second-generation signing time-out
// and the parameters kept in the context.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/runtime/clock.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/common/token_shared_block.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_confirm.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"

using namespace qe::fat;

namespace {

// Requests from the host are passed to the card, either through the card commands or through a
// hook whose entry is tested for null first. Operations the user may have to confirm share one
// order around a TokenConfirmation: prepare the tip, send the command, and wait only if the card's
// status asks for it; a failure while preparing means the command is not sent. Their exported
// functions pass the result through MapRefusal. Local and remote initialisation differ only in the
// command they hand to the shared routine. The slot's context carries state between calls, such as
// the last random bytes and parameter 9.
constexpr u32 kInitAnswerRoom = 1024;
// 2 counter bytes + 14 time digits + 4 fixed bytes.
constexpr u32 kProtectKeyBlockSize = 20;

// The card command of an initialisation: its answer and length.
using InitCommand = std::function<u32(u8 *answer, u32 *answerLen)>;

// The result comes from the command itself or, if the card asks for confirmation, from the wait
// that replaces it. An error from the steps after the card has succeeded does not mean the token
// is unchanged: by then it has been initialised.
u32 Initialise(u32 slot, const InitCommand &command, u8 *out, u32 *outLen) {
  BlkFatInfoTag *ctx = nullptr;
  // No table check: initialising is how a blank token gets one.
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  TokenConfirmation tip(slot, 0, 2);
  if (u32 rc = tip.AskHook(2); rc != 0) return rc;
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u8 answer[kInitAnswerRoom];
  u32 answerLen = sizeof answer;
  u32 rc = command(answer, &answerLen);
  tip.StartDeadline();
  // Both statuses mean the card is waiting; 0x9083 also switches the tip to kind 5 before the
  // wait. Any other error skips the wait and is returned once the tip has ended.
  if (IsCardStatus(rc, 0x9085) || IsCardStatus(rc, 0x9083)) {
    if (IsCardStatus(rc, 0x9083)) tip.SetKind(5);
    // The command has overwritten answerLen with the length of its first answer, so the full room
    // is restored for the final one.
    answerLen = sizeof answer;
    rc = tip.Wait(answer, &answerLen);
  }
  // Ended before rc is looked at, so that a failed initialisation closes the tip too.
  tip.End();
  if (rc != 0) return rc;
  // The length is reported by the command, so it is checked before it is used to index the end of
  // the answer.
  if (answerLen > sizeof answer) return FAT_ERR_BAD_ANSWER;
  // An answer of three bytes or more must end in 90 00: with a length of 10, bytes 8 and 9 are
  // compared. Shorter answers pass unchecked, and the two status bytes stay part of what the
  // caller receives.
  if (answerLen >= 3 && (answer[answerLen - 2] != 0x90 || answer[answerLen - 1] != 0x00)) return FAT_ERR_BAD_ANSWER;
  if (u32 r = CosFmtCallBack(slot); r != 0) return r;
  // The block is loaded again from the freshly written table (grown when the table needs more room), with
  // its stamps and counters kept; a stale stamp makes the connect reload instead of reusing the block.
  if (ctx->block != nullptr) std::memcpy(ctx->block + shm::kLastAccess, &kTokenNoStamp, 8);
  if (u32 r = fatConnect(slot); r != 0) return r;
  if (u32 r = fatGetInfo(slot, &ctx); r != 0) return r;
  fatSetEvent(ctx, kEventFormatted);
  // The token is initialised either way; a caller's buffer that is too short learns the answer's length.
  return outLen != nullptr ? QeGetReturnData(answer, answerLen, out, outLen) : 0u;
}

// Unlike the other confirmed operations, this one asks no hook and starts no deadline. Only the
// low byte of the setting goes to the card.
u32 ChangeSetting(u32 slot, const BlkFatParamTag *param) {
  TokenConfirmation tip(slot, 0, 13);
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u32 rc = CosChangeSoftwareSetting(slot, static_cast<u8>(param->softwareSetting));
  if (IsCardStatus(rc, 0x908E)) rc = tip.Wait();
  return rc;
}

u32 SignTimeOut(u32 slot, u32 seconds) {
  // The card takes 16 bits; a larger value would be cut silently.
  if (seconds > 0xFFFF) return FAT_ERR_PARAM;
  TokenConfirmation tip(slot, 0, 14);
  if (u32 rc = tip.AskHook(4); rc != 0) return rc;
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  // The length byte 4 covers D4 02 and the time-out, high byte first: 300 seconds (0x012C) goes
  // out as 01 2C.
  const u8 apdu[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xD4, 0x02, static_cast<u8>(seconds >> 8), static_cast<u8>(seconds)};
  u8 answer[16];
  u32 got = 0;
  u32 rc = SendWrapped(slot, apdu, sizeof apdu, answer, sizeof answer, &got);
  tip.StartDeadline();
  if (IsCardStatus(rc, 0x9087)) rc = tip.Wait();
  return rc;
}

// The protect-key counter is two ASCII digits, tens in the high byte: one more with decimal carry, 99 to 01.
u16 NextProtectKeyCounter(u16 counter) {
  // Adding 0xF7 turns a low '9' into '0' and carries into the tens: "19" is 0x3139, and 0x3139 +
  // 0xF7 = 0x3230, which is "20".
  counter = static_cast<u16>((counter & 0xFF) == '9' ? counter + 0xF7 : counter + 1);
  // "99" becomes 0x3A30, whose high byte is past '9', so counting restarts at "01" and not at
  // "00".
  return (counter >> 8) > '9' ? static_cast<u16>('0' << 8 | '1') : counter;
}

// The block that goes with a 24-byte key on newer cards: the next counter (big-endian), the local time as
// "YYYYMMDDhhmmss", then 11 22 33 44.
u32 ProtectKeyBlock(u32 slot, u8 block[kProtectKeyBlockSize]) {
  BlkCosProtectKeyInfoTag info{};
  // The counter is read from the card on each call and only raised in the block; nothing is
  // written back here.
  if (u32 rc = CosGetProtectKeyInfo(slot, &info); rc != 0) return rc;
  const u16 counter = NextProtectKeyCounter(info.word0);
  block[0] = static_cast<u8>(counter >> 8), block[1] = static_cast<u8>(counter);
  const time_t now = static_cast<time_t>(qe::CurrentClock().UnixMicroseconds() / 1000000);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return QE_ERR_GENERAL;
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // For a four-digit year the text has exactly 14 characters; the terminating zero is left out.
  std::memcpy(block + 2, text, 14);
  const u8 tail[] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(block + 16, tail, sizeof tail);
  return 0;
}

u32 UpdateProtectKey(u32 slot, const BlkFatProtectKeyParamTag *params, const BlkFatInfoTag *ctx) {
  if (params == nullptr || params->keyLen == 0 || params->keyLen > sizeof params->key) return FAT_ERR_PARAM;
  u8 block[kProtectKeyBlockSize];
  const bool withBlock = params->keyLen == 24 && ctx->version >= 0x200;
  // Built before the tip exists, so a failed read of the counter or the time returns without
  // involving the user.
  if (withBlock)
    if (u32 rc = ProtectKeyBlock(slot, block); rc != 0) return rc;
  TokenConfirmation tip(slot, 0, 6);
  if (u32 rc = tip.AskHook(6); rc != 0) return rc;
  tip.SetEnabled(0);
  tip.SetRetries(10);
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u32 rc = CosUpdateProtectKey(slot, params->key, params->keyLen, withBlock ? block : nullptr,
                               withBlock ? kProtectKeyBlockSize : 0);
  tip.StartDeadline();
  const u32 sw = rc & 0xFFFF;
  // The upper half 0xE061 marks a card status. Only 9082, 9090 to 909F and 90A0 to 90AF lead to a
  // wait; anything else is returned as it is.
  if ((rc & 0xFFFF0000u) == 0xE0610000u && (sw == 0x9082 || (sw & 0xFFF0) == 0x90A0 || (sw & 0xFFF0) == 0x9090)) {
    // The low digit of the status replaces the retry count of 10 set above: 0x90A5 gives 5. Status
    // 0x9082 carries no count and keeps the 10.
    if (sw != 0x9082) tip.SetRetries(sw & 0x0F);
    rc = tip.Wait();
  }
  return rc;
}

}  // namespace

QE_API u32 FatTokenGetVidPid(u32 slot, u16 *vid, u16 *pid) {
  // Read into locals, so the caller's values stay as they were on failure; either pointer may be
  // null.
  u16 v = 0, p = 0;
  if (u32 rc = CosGetVidPid(slot, &v, &p); rc != 0) return rc;
  if (vid != nullptr) *vid = v;
  if (pid != nullptr) *pid = p;
  return 0;
}

QE_API u32 FatTokenInit(u32 slot, const void *params) {
  if (gc_blkCustFunFat.TokenInit == nullptr) return QE_ERR_INVALID_DATA;
  return MapRefusal(Initialise(
      slot,
      [&](u8 *answer, u32 *answerLen) {
        return gc_blkCustFunFat.TokenInit(slot, static_cast<const BlkFatInitRequestTag *>(params), answer, answerLen);
      },
      nullptr, nullptr));
}

QE_API u32 FatTokenGetRemoteAuthParam(u32 slot, u32 app, u32 kind, u8 *data, u32, u32 *outLen) {
  if (gc_blkCustFunFat.RemoteAuthParam == nullptr) return QE_ERR_INVALID_DATA;
  return gc_blkCustFunFat.RemoteAuthParam(slot, kind, data, outLen);
}

QE_API u32 FatTokenInitRemote(u32 slot, const BlkRemoteAuthParamTag *auth, const void *params, u8 *out, u32 *outLen) {
  // Hook [22] sends the remote command; this edition's table leaves it empty (0xE0600003 after the tip).
  return MapRefusal(Initialise(
      slot,
      [&](u8 *answer, u32 *answerLen) -> u32 {
        u8 code = 0;
        // Errors from here go back through Initialise, which ends the tip before returning them.
        if (u32 rc = HashAlg2CosRemote(auth, &code); rc != 0) return rc;
        const PFN_FatInitRemote hook = FatHooks().InitRemote;
        if (hook == nullptr) return QE_ERR_INVALID_DATA;
        return hook(slot, code, auth, params, answer, answerLen);
      },
      out, outLen));
}

QE_API u32 FatTokenGenRand(u32 slot, u8 *out, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (gc_blkCustFunFat.GetRand == nullptr) return QE_ERR_INVALID_DATA;
  if (u32 rc = gc_blkCustFunFat.GetRand(slot, 1, out, len); rc != 0) return rc;
  // Only the head of a request longer than lastRandom is kept. A failed request has returned
  // above, leaving the earlier bytes and length in place.
  ctx->lastRandomLen = std::min<u32>(len, sizeof ctx->lastRandom);
  std::memcpy(ctx->lastRandom, out, ctx->lastRandomLen);
  return 0;
}

QE_API u32 FatTokenUpdateProtectKey(u32 slot, const void *params) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // Offered for one customer's product only.
  const u32 nmbq = 'N' << 24 | 'M' << 16 | 'B' << 8 | 'Q';
  if (ctx->productCode != nmbq) return FAT_ERR_NOT_SUPPORTED;
  return MapRefusal(UpdateProtectKey(slot, static_cast<const BlkFatProtectKeyParamTag *>(params), ctx));
}

QE_API u32 FatTokenSetWarningMsg(u32 slot, const char *text) {
  if (text == nullptr) return FAT_ERR_PARAM;
  // The result of this first call with a null value is ignored; only storing the new text decides
  // the outcome.
  DrvSet(slot, DRV_PARAM_WARNING_MSG, nullptr, 0);
  // Text beyond 4096 bytes is cut, and the terminating zero is not counted in the length.
  return DrvSet(slot, DRV_PARAM_WARNING_MSG, text, static_cast<u32>(strnlen(text, 4096)));
}

QE_API u32 FatTokenGetWarningMsg(u32 slot, char *out, u32 *len) {
  void *stored = nullptr;
  u32 storedLen = 0;
  if (u32 rc = DrvGet(slot, DRV_PARAM_WARNING_MSG, &stored, &storedLen); rc != 0) return rc;
  return QeGetReturnString(static_cast<const char *>(stored), storedLen, out, len);
}

QE_API u32 FatTokenGetMediaId(u32 slot, u8 *out, u32 *len) {
  BlkFatInfoTag *ctx = nullptr;
  // The context is not used further: the lookup makes a slot without one fail before the card is
  // asked.
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  return CosGetMediaId(slot, out, len);
}

QE_API u32 FatTokenSendApdu(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if (secure == 0) return CosSendApdu(slot, apdu, len, resp, respLen);
  if (gc_blkCustFunFat.SendApdu == nullptr) return QE_ERR_INVALID_DATA;
  return gc_blkCustFunFat.SendApdu(slot, apdu, len, resp, respLen);
}

QE_API u32 FatTokenReset(u32 slot, u8 *atr, u32 *len) { return CosReset(slot, atr, len); }

QE_API u32 FatTokenSelectFile(u32 slot, u32 fileId) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  return fatAssureCurrentCosFile(ctx, static_cast<u16>(fileId));
}

QE_API u32 FatTokenGetParam(u32 slot, void *param) {
  if (param == nullptr) return QE_ERR_INVALID_PARAM;
  u32 setting = 1;
  // A card that cannot report the setting counts as 1, so a null param is the only error. The
  // value is set again in case the failed call changed it.
  if (CosGetSoftwareSetting(slot, &setting) != 0) setting = 1;
  static_cast<BlkFatParamTag *>(param)->softwareSetting = setting;
  return 0;
}

QE_API u32 FatTokenSetParam(u32 slot, const void *param) {
  if (param == nullptr) return QE_ERR_INVALID_PARAM;
  return MapRefusal(ChangeSetting(slot, static_cast<const BlkFatParamTag *>(param)));
}

QE_API u32 FatTokenSet2GSignTimeOut(u32 slot, u32 seconds) { return MapRefusal(SignTimeOut(slot, seconds)); }

QE_API u32 FatTokenSetParamEx(u32 slot, u32 id, const void *data) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (id != 9 && id != 10) return FAT_ERR_PARAM;
  if (data == nullptr) return QE_ERR_INVALID_PARAM;
  if (id == 10) return CertIndexAdd(slot, data);
  // Copied bytewise, so data needs no alignment, but it must hold at least 4 bytes.
  std::memcpy(&ctx->param9, data, 4);
  return 0;
}

QE_API u32 FatTokenGetParamEx(u32 slot, u32 id, u32 *out, u32 *len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // Parameter 10 can be set but not read back.
  if (id != 9) return FAT_ERR_PARAM;
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  // A size query with a null out also ends in FAT_ERR_SHORT_BUFFER, with the needed 4 in len;
  // callers must not take that code for a failed read.
  if (out == nullptr || *len < 4) return *len = 4, FAT_ERR_SHORT_BUFFER;
  *out = ctx->param9;
  *len = 4;
  return 0;
}
