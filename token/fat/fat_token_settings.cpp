// Settings and maintenance of the token: initialisation with the user's button, random numbers, the warning
// text, media id, raw commands, reset, the card's software setting, the second-generation signing time-out
// and the parameters kept in the context.
#include <algorithm>
#include <cstring>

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

constexpr u32 kInitAnswerRoom = 1024;

u32 Initialise(u32 slot, const void *params) {
  BlkFatInfoTag *ctx = nullptr;
  // No table check: initialising is how a blank token gets one.
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (gc_blkCustFunFat.TokenInit == nullptr) return QE_ERR_INVALID_DATA;
  TokenConfirmation tip(slot, 0, 2);
  if (u32 rc = tip.AskHook(2); rc != 0) return rc;
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u8 answer[kInitAnswerRoom];
  u32 answerLen = sizeof answer;
  u32 rc = gc_blkCustFunFat.TokenInit(slot, static_cast<const BlkFatInitRequestTag *>(params), answer, &answerLen);
  tip.StartDeadline();
  if (IsCardStatus(rc, 0x9085) || IsCardStatus(rc, 0x9083)) {
    if (IsCardStatus(rc, 0x9083)) tip.SetKind(5);
    answerLen = sizeof answer;
    rc = tip.Wait(answer, &answerLen);
  }
  tip.End();
  if (rc != 0) return rc;
  if (answerLen >= 3 && (answer[answerLen - 2] != 0x90 || answer[answerLen - 1] != 0x00)) return FAT_ERR_BAD_ANSWER;
  if (u32 r = CosFmtCallBack(slot); r != 0) return r;
  // The block is loaded again from the freshly written table (grown when the table needs more room), with
  // its stamps and counters kept; a stale stamp makes the connect reload instead of reusing the block.
  if (ctx->block != nullptr) std::memcpy(ctx->block + shm::kLastAccess, &kTokenNoStamp, 8);
  if (u32 r = fatConnect(slot); r != 0) return r;
  if (u32 r = fatGetInfo(slot, &ctx); r != 0) return r;
  fatSetEvent(ctx, kEventFormatted);
  return 0;
}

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
  const u8 apdu[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xD4, 0x02, static_cast<u8>(seconds >> 8), static_cast<u8>(seconds)};
  u8 answer[16];
  u32 got = 0;
  u32 rc = SendWrapped(slot, apdu, sizeof apdu, answer, sizeof answer, &got);
  tip.StartDeadline();
  if (IsCardStatus(rc, 0x9087)) rc = tip.Wait();
  return rc;
}

}  // namespace

QE_API u32 FatTokenGetVidPid(u32 slot, u16 *vid, u16 *pid) {
  u16 v = 0, p = 0;
  if (u32 rc = CosGetVidPid(slot, &v, &p); rc != 0) return rc;
  if (vid != nullptr) *vid = v;
  if (pid != nullptr) *pid = p;
  return 0;
}

QE_API u32 FatTokenInit(u32 slot, const void *params) { return MapRefusal(Initialise(slot, params)); }

QE_API u32 FatTokenGetRemoteAuthParam(u32 slot, u32 app, u32 kind, u8 *data, u32, u32 *outLen) {
  if (gc_blkCustFunFat.RemoteAuthParam == nullptr) return QE_ERR_INVALID_DATA;
  return gc_blkCustFunFat.RemoteAuthParam(slot, kind, data, outLen);
}

QE_API u32 FatTokenInitRemote(u32 slot, const BlkRemoteAuthParamTag *, const void *, u8 *, u32 *) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // The command builder of hook [22] is not part of this edition: answered before any tip is prepared.
  if (gc_blkCustFunFat.InitRemote == nullptr) return QE_ERR_INVALID_DATA;
  return FAT_ERR_NOT_SUPPORTED;
}

QE_API u32 FatTokenGenRand(u32 slot, u8 *out, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (gc_blkCustFunFat.GetRand == nullptr) return QE_ERR_INVALID_DATA;
  if (u32 rc = gc_blkCustFunFat.GetRand(slot, 1, out, len); rc != 0) return rc;
  ctx->lastRandomLen = std::min<u32>(len, sizeof ctx->lastRandom);
  std::memcpy(ctx->lastRandom, out, ctx->lastRandomLen);
  return 0;
}

QE_API u32 FatTokenUpdateProtectKey(u32 slot, const void *) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // Offered for one customer's product only; this product is not it.
  const u32 nmbq = 'N' << 24 | 'M' << 16 | 'B' << 8 | 'Q';
  if (ctx->productCode != nmbq) return FAT_ERR_NOT_SUPPORTED;
  return FAT_ERR_NOT_SUPPORTED;
}

QE_API u32 FatTokenSetWarningMsg(u32 slot, const char *text) {
  if (text == nullptr) return FAT_ERR_PARAM;
  DrvSet(slot, DRV_PARAM_WARNING_MSG, nullptr, 0);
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
  std::memcpy(&ctx->param9, data, 4);
  return 0;
}

QE_API u32 FatTokenGetParamEx(u32 slot, u32 id, u32 *out, u32 *len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  if (id != 9) return FAT_ERR_PARAM;
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  if (out == nullptr || *len < 4) return *len = 4, FAT_ERR_SHORT_BUFFER;
  *out = ctx->param9;
  *len = 4;
  return 0;
}
