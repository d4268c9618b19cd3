// The GM hook table of this edition and its entries: protected send, media id, card random, the PIN
// cryptograms, token initialisation, the default application and the fingerprint confirmation parameters.
#include "token/gm/gm_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/clock.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/product_config.h"
#include "token/shared/ui_request.h"
#include "token/gm/gm_apps.h"
#include "token/common/token_records.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"
#include "token/gm/gm_token_info.h"
#include "token/usb/usb_result.h"

// Supplies the default hook table and the functions behind it. Hooks() hands out this table until
// another is installed, and application ids can likewise be redirected to a resolver. The two PIN
// builders only assemble commands and leave sending to the caller: each checks the PIN type, finds
// the target bytes, derives a key from the PIN and encrypts with SM4, drawing a card random on the
// way. Token initialisation merges the caller's request with the configured defaults before it
// replaces the application. Entries are matched by position, so their order must follow the
// structure.
const BlkCustFunGMTokenTag gc_blkCustFunGMToken = {
    0x68,
    PlatformGMCosSendApduSmV3Sm2,
    PlatformGMCosGetMediaId,
    PlatformGMCosGetRand,
    PlatformGMPinExtConvertNone,
    PlatformGMPinGenVerifyApduStd,
    PlatformGMPinGenChangeApduStd,
    PlatformGMTokenInitStd,
    nullptr,  // [8] the UI text stays empty
    PlatformGMCustGetExAppCreateParamStd,
    PlatformGMGetConfirmUiParamCfg,
    PlatformGMCustUiResetPressState,
    nullptr,  // [12] PlatformGMGetDefaultAppParam serves
};

namespace qe::gm {

namespace {
// Null means the built-in table. Only the pointer is atomic, so an installed table must stay alive
// and unchanged while calls may still use it.
std::atomic<const BlkCustFunGMTokenTag *> g_hooks{nullptr};
std::atomic<AppIdResolver> g_appIds{nullptr};
}  // namespace

// Loads the pointer once, so the null test and the returned reference concern the same table even
// if another thread swaps it in between.
const BlkCustFunGMTokenTag &Hooks() {
  const BlkCustFunGMTokenTag *t = g_hooks.load();
  return t != nullptr ? *t : gc_blkCustFunGMToken;
}

// Keeps the pointer without copying the table; passing null brings the built-in one back.
void SetHooksForTesting(const BlkCustFunGMTokenTag *table) { g_hooks = table; }

void SetAppIdResolver(AppIdResolver resolver) { g_appIds = resolver; }

// An installed resolver answers alone, without touching the slot's context. Otherwise the id comes
// from the application record found through gmGetInfo and gmGetAppInfo, and *appId stays untouched
// when either fails.
u32 CardAppId(u32 slot, u32 appIndex, u16 *appId) {
  if (AppIdResolver r = g_appIds.load(); r != nullptr) return r(slot, appIndex, appId);
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = gmGetAppInfo(ctx, appIndex, &record); rc != 0) return rc;
  *appId = static_cast<u16>(record->appId);
  return 0;
}

}  // namespace qe::gm

using namespace qe::gm;

namespace {

constexpr u32 kSmMode4 = 4;
constexpr u32 kSmMode3 = 3;

u32 SendInMode(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  if (answerLen == nullptr) return QE_ERR_INVALID_PARAM;
  // *answerLen carries the buffer size in and the answer's length out, so the size is saved before
  // Exchange receives the same pointer for its result.
  const u32 capacity = *answerLen;
  return qe::cos::Exchange(slot, mode, apdu, len, answer, capacity, answerLen);
}

// The PIN key: the first 16 bytes of SHA-1 of the PIN.
u32 PinKey(const u8 *pin, u32 len, u8 key[16]) {
  u8 digest[20];
  // The hash answers the digest's length. A token that reads the PIN on its keypad gets none from the host:
  // its commands are keyed with the digest of the empty PIN, which the one-shot hash does not compute.
  if (len == 0) {
    // Starts as null so that the release below runs only if a handle was created, also when the
    // final step fails.
    tinyHash_st *h = nullptr;
    u32 rc = QeHashInit(&h, nullptr, 0x80000002);
    if (rc == 0) rc = QeHashFinal(h, digest);
    if (h != nullptr) QeHashRelease(h);
    if (rc != 0) return rc;
  } else if (QeHashData(0x80000002, pin, len, digest) != sizeof digest) {
    return QE_ERR_GENERAL;
  }
  // SM4 takes a 16-byte key, so the last 4 of the 20 digest bytes are dropped.
  std::memcpy(key, digest, 16);
  QeMemSafeClear(digest, sizeof digest);
  return 0;
}

// Header bytes 7-8 of the PIN commands: the card's application id, or the shared administrator PIN's tag.
u32 PinTarget(u32 slot, u32 appIndex, u32 type, u8 sharedTag0, u8 sharedTag1, u8 out[2]) {
  // Type 5 uses the fixed tag and needs no application lookup, so appIndex is ignored. For other
  // types the id goes out high byte first: 0x1234 becomes 12 34.
  if (type == 5) {
    out[0] = sharedTag0, out[1] = sharedTag1;
    return 0;
  }
  u16 app = 0;
  if (u32 rc = CardAppId(slot, appIndex, &app); rc != 0) return rc;
  out[0] = static_cast<u8>(app >> 8), out[1] = static_cast<u8>(app);
  return 0;
}

bool PinType(u32 type) { return type == 1 || type == 2 || type == 5; }

}  // namespace

QE_API u32 PlatformGMCosSendApduSmV3Sm2(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  return SendInMode(slot, kSmMode4, apdu, len, answer, answerLen);
}

QE_API u32 PlatformGMCosSendApduSmV3(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  return SendInMode(slot, kSmMode3, apdu, len, answer, answerLen);
}

QE_API u32 PlatformGMCosGetMediaId(u32 slot, u8 *out, u32 *len) {
  BlkGMDevInfoTag info;
  if (u32 rc = GMCosGetDevInfo(slot, &info); rc != 0) return rc;
  // The field may fill all 32 bytes without a terminator. When its last byte is non-zero the whole
  // field is returned, even if a zero occurs earlier; otherwise the id ends at the first zero.
  const u32 n = info.serialNumber[31] == 0 ? static_cast<u32>(strnlen(info.serialNumber, 32)) : 32;
  return QeGetReturnData(info.serialNumber, n, out, len);
}

QE_API u32 PlatformGMCosGetRand(u32 slot, u32 secure, u8 *out, u32 n) {
  return secure == 0 ? GMCosGenRandom(slot, out, n) : GMCosGenRandomSm(slot, out, n);
}

QE_API u32 PlatformGMPinExtConvertNone(u32, const u8 *pin, u32 len, u8 *out, u32 *outLen) {
  if (pin == nullptr && len != 0) return QE_ERR_INVALID_PARAM;
  return QeGetReturnData(pin, len, out, outLen);
}

// Yields the same 16 bytes that the PIN builders use as their key, whatever the PIN's length; an
// empty PIN is accepted too.
QE_API u32 PlatformGMPinExtConvertSHA1(u32, const u8 *pin, u32 len, u8 *out, u32 *outLen) {
  if (pin == nullptr && len != 0) return QE_ERR_INVALID_PARAM;
  u8 key[16];
  if (u32 rc = PinKey(pin, len, key); rc != 0) return rc;
  u32 rc = QeGetReturnData(key, sizeof key, out, outLen);
  QeMemSafeClear(key, sizeof key);
  return rc;
}

// Builds a 25-byte command: 7 header bytes, 2 target bytes and a 16-byte cryptogram, hence the
// length byte 0x12 = 2 + 16. The PIN itself is never in the command; it only keys the encryption
// of a card random.
QE_API u32 PlatformGMPinGenVerifyApduStd(u32 slot, u32 appIndex, u32 type, const u8 *pin, u32 len, u8 *apdu,
                                         u32 *apduLen) {
  if (!PinType(type)) return GMCOS_ERR_ARGUMENT;
  if ((pin == nullptr && len != 0) || apdu == nullptr || apduLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 out[25] = {0x80, 0x18, 0x00, 0x00, 0x00, 0x00, 0x12};
  if (type == 1) out[3] = 1;
  if (type == 5) out[1] = 0x33;
  if (u32 rc = PinTarget(slot, appIndex, type, 0xE1, 0x10, out + 7); rc != 0) return rc;
  u8 key[16];
  if (u32 rc = PinKey(pin, len, key); rc != 0) return rc;
  u8 r[8];
  u32 rc = GMCosGenRandom(slot, r, sizeof r);
  u8 block[16] = {};
  if (rc == 0) {
    // Type 5 encrypts the random followed by eight zeros. The other types use the layout of the
    // PIN change: a length word (08 00), the 8 random bytes, then 0x80 and zeros up to 16.
    if (type == 5) {
      std::memcpy(block, r, 8);
    } else {
      block[0] = 0x08;
      std::memcpy(block + 2, r, 8);
      block[10] = 0x80;
    }
    u32 n = 16;
    rc = QeSymmEncEcb(SYMM_ALG_SM4, key, block, 16, out + 9, &n);
  }
  // Errors after the key is derived are carried in rc instead of returned at once, so that this
  // wipe runs on both outcomes.
  QeMemSafeClear(key, sizeof key);
  QeMemSafeClear(block, sizeof block);
  if (rc != 0) return rc;
  // The caller's buffer is written only on success and must hold 25 bytes; *apduLen is purely an
  // output.
  std::memcpy(apdu, out, sizeof out);
  *apduLen = sizeof out;
  return 0;
}

// The old PIN keys both the encryption of the new one and the MAC over the result. The finished
// command is 9 + c + 4 bytes, so 29 or 45, and apdu must have room for it.
QE_API u32 PlatformGMPinGenChangeApduStd(u32 slot, u32 appIndex, u32 type, const u8 *oldPin, u32 oldLen,
                                         const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen) {
  if (!PinType(type)) return GMCOS_ERR_ARGUMENT;
  if ((oldPin == nullptr && oldLen != 0) || (newPin == nullptr && newLen != 0) || apdu == nullptr ||
      apduLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  // The plain block holds the length word, the PIN and the padding byte in at most 32 bytes.
  if (type != 5 && newLen > 29) return GMCOS_ERR_ARGUMENT;
  u8 out[9 + 32 + 4] = {0x84, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00};
  if (type == 1) out[3] = 1;
  if (type == 5) out[0] = 0x80, out[1] = 0x33;
  if (u32 rc = PinTarget(slot, appIndex, type, 0xE2, 0x14, out + 7); rc != 0) return rc;
  u8 key[16];
  if (u32 rc = PinKey(oldPin, oldLen, key); rc != 0) return rc;
  u8 block[32] = {};
  u32 blockLen = 16;
  u32 rc = 0;
  // The shared PIN travels as its 16-byte derived key, so one block is enough and the 29-byte
  // limit does not apply.
  if (type == 5) {
    rc = PinKey(newPin, newLen, block);
  } else {
    block[0] = static_cast<u8>(newLen);
    if (newLen != 0) std::memcpy(block + 2, newPin, newLen);
    block[2 + newLen] = 0x80;
    // Rounds length word, PIN and padding byte up to whole SM4 blocks: a 6-byte PIN gives 24 / 16
    // * 16 = 16, a 14-byte one 32 / 16 * 16 = 32. 29 is the longest that still fits the 32-byte
    // block.
    blockLen = (3 + newLen + 15) / 16 * 16;
  }
  u32 c = blockLen;
  if (rc == 0) rc = QeSymmEncEcb(SYMM_ALG_SM4, key, block, blockLen, out + 9, &c);
  u8 iv[16] = {};
  if (rc == 0) {
    // Counts the 2 target bytes, the cryptogram and the 4 MAC bytes: 22 or 38. It must be set
    // before the MAC is computed, because for types 1 and 2 the MAC covers the header.
    out[6] = static_cast<u8>(c + 6);
    // Only the first half of the IV is random; the other 8 bytes stay zero.
    rc = GMCosGenRandom(slot, iv, 8);
  }
  u8 mac[16];
  u32 macLen = sizeof mac;
  // Type 5 authenticates the cryptogram alone; the other types cover everything from the class
  // byte to the end of the cryptogram, c + 9 bytes.
  if (rc == 0)
    rc = type == 5 ? QeSymmMac(SYMM_ALG_SM4, key, iv, out + 9, c, mac, &macLen)
                   : QeSymmMac(SYMM_ALG_SM4, key, iv, out, c + 9, mac, &macLen);
  QeMemSafeClear(key, sizeof key);
  QeMemSafeClear(block, sizeof block);
  if (rc != 0) return rc;
  std::memcpy(out + 9 + c, mac, 4);
  std::memcpy(apdu, out, 9 + c + 4);
  *apduLen = 9 + c + 4;
  QeMemSafeClear(out, sizeof out);
  return 0;
}

QE_API u32 PlatformGMGetDefaultAppParam(u32, BlkGMDefaultAppParamTag *params) {
  if (params == nullptr) return GM_ERR_PARAM;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  std::memset(params, 0, sizeof *params);
  // Copies at most one byte less than the field holds, so the zero left by memset always
  // terminates the name.
  std::memcpy(params->appName, cfg->appName, strnlen(cfg->appName, sizeof params->appName - 1));
  // PINs are counted, not terminated; the length is cut to the field first so that the copy below
  // cannot overrun it.
  params->userPinLen = std::min<u32>(cfg->defaultUserPinLen, sizeof params->userPin);
  std::memcpy(params->userPin, cfg->defaultUserPin, params->userPinLen);
  params->userPinMin = cfg->userPinMin;
  params->userPinMax = cfg->userPinMax;
  params->userPinRetry = 6;
  params->adminPinLen = std::min<u32>(cfg->defaultAdminPinLen, sizeof params->adminPin);
  std::memcpy(params->adminPin, cfg->defaultAdminPin, params->adminPinLen);
  params->adminPinMin = cfg->adminPinMin;
  params->adminPinMax = cfg->adminPinMax;
  params->adminPinRetry = 14;
  params->createFileRights = 0x11;
  return 0;
}

// Fills gaps in the request from the defaults, checks the result, then deletes and recreates the
// application. A missing request, or one whose kind is not 3, means defaults throughout.
QE_API u32 PlatformGMTokenInitStd(u32 slot, const BlkGMInitRequestTag *request, u8 *, u32 *) {
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  BlkGMDefaultAppParamTag defaults;
  const PFN_GMGetDefaultAppParam source =
      Hooks().GetDefaultAppParam != nullptr ? Hooks().GetDefaultAppParam : PlatformGMGetDefaultAppParam;
  if (u32 rc = source(slot, &defaults); rc != 0) return rc;
  BlkGMInitParamTag p{};
  if (request != nullptr && request->kind == 3) p = request->params;
  char label[33] = {};
  std::memcpy(label, p.label != nullptr ? p.label : cfg->defaultLabel,
              strnlen(p.label != nullptr ? p.label : cfg->defaultLabel, 32));
  if (p.appName == nullptr) p.appName = defaults.appName;
  // The retry count is replaced together with the PIN: a caller who supplies a PIN also supplies
  // its length and retries, and a retry count sent without a PIN is ignored.
  if (p.adminPin == nullptr)
    p.adminPin = defaults.adminPin, p.adminPinLen = defaults.adminPinLen, p.adminPinRetry = defaults.adminPinRetry;
  if (p.userPin == nullptr)
    p.userPin = defaults.userPin, p.userPinLen = defaults.userPinLen, p.userPinRetry = defaults.userPinRetry;
  // The card keeps names in 32 bytes and PINs in 16.
  const u32 nameLen = static_cast<u32>(strnlen(p.appName, 33));
  u32 rc = 0;
  // Checked before the delete, so unusable parameters leave the existing application in place.
  // Scanning up to 33 bytes is what lets a name longer than 32 be noticed.
  if (nameLen == 0 || nameLen > 32 || p.adminPinLen > 16 || p.userPinLen > 16) rc = GM_ERR_PARAM;
  if (rc == 0) {
    rc = GMAppDelete(slot, p.appName);
    // This card status from the delete does not stop the initialisation; any other error does, and
    // then nothing is created.
    if (rc == (DRV_CARD_SW | 0x6A8B)) rc = 0;
  }
  if (rc == 0) {
    GMTokenChangeLabel(slot, reinterpret_cast<const u8 *>(label), static_cast<u32>(strnlen(label, 32)));
    u32 index = 0;
    rc = GMAppCreate(slot, p.appName, p.adminPin, p.adminPinLen, p.adminPinRetry, p.userPin, p.userPinLen,
                     p.userPinRetry, defaults.createFileRights, &index);
  }
  // p may point into defaults for the name and PINs, so the wipe has to wait until GMAppCreate has
  // returned.
  QeMemSafeClear(&defaults, sizeof defaults);
  return rc;
}

QE_API u32 PlatformGMCustGetExAppCreateParamStd(u32, const char *, u32 *word1, u32 *word2) {
  if (word1 != nullptr) *word1 = 0;
  if (word2 != nullptr) *word2 = 0x00010103;
  return 0;
}

// Kind 15 reads fpConfirm[0] and kind 16 fpConfirm[1]. Any other kind succeeds with both values 0,
// and either output may be null.
QE_API u32 PlatformGMGetConfirmUiParamCfg(u32, u32 kind, u32 *timeoutSeconds, u32 *enabled) {
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  u32 t = 0, e = 0;
  if (kind == 15 || kind == 16) {
    const BlkConfirmParamTag &c = cfg->fpConfirm[kind == 15 ? 0 : 1];
    t = c.timeoutSeconds, e = c.enabled;
  }
  if (timeoutSeconds != nullptr) *timeoutSeconds = t;
  if (enabled != nullptr) *enabled = e;
  return 0;
}

// Works on a local copy, so the caller's request keeps its old status and deadline; only the copy
// goes to the UI layer. Requests of other kinds are ignored and still answer 0.
QE_API u32 PlatformGMCustUiResetPressState(u32, u32 status, void *request) {
  if (request == nullptr) return GM_ERR_PARAM;
  BlkUiRequestTag copy;
  std::memcpy(&copy, request, sizeof copy);
  BlkGMFpTipTag tip;
  std::memcpy(&tip, copy.payload, sizeof tip);
  if (copy.kind == 0x10004 || (copy.kind == 1 && (tip.confirmKind == 15 || tip.confirmKind == 16))) {
    // A full 64-bit millisecond deadline: no wrap when compared later.
    const u64 nowMs = static_cast<u64>(qe::CurrentClock().UnixMicroseconds() / 1000);
    // Each reported status restarts the countdown: with a timeout of 30 the deadline is now +
    // 30000. It is Unix time, not the tick count that bounds the wait in WaitForFinger, so the two
    // must not be compared.
    tip.deadlineMs = nowMs + u64{tip.timeoutSeconds} * 1000;
    tip.status = status;
    std::memcpy(copy.payload, &tip, sizeof tip);
    UiMidConfirmTipUpdate(&copy);
  }
  return 0;
}

QE_API u32 PlatformGMCosGetVersion(u32 slot, u16 *version) {
  if (version == nullptr) return GM_ERR_PARAM;
  BlkGMDevInfoTag info;
  if (u32 rc = GMCosGetDevInfo(slot, &info); rc != 0) return rc;
  *version = static_cast<u16>(info.hwVersion[0] << 8 | info.hwVersion[1]);
  // Packs two bytes with the first one high: 0x02 and 0x01 give 0x0201.
  return 0;
}

QE_API u32 PlatformGMGetTokenName(u32 slot, char *name, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  if (u32 rc = GMTokenGetInfo(slot, &info); rc != 0) return rc;
  return QeGetReturnString(info.label, info.labelLen, name, len);
}

QE_API u32 PlatformGMGetPinInfo(u32 slot, u32 app, u32 type, u32 *maximum, u32 *remaining, u32 *isDefault) {
  return GMTokenGetPinInfo(slot, app, type, maximum, remaining, isDefault);
}

QE_API u32 PlatformGMTokenInitBlankDevice(u32 slot) {
  // The length byte 0x02 counts the two data bytes E0 00. The answer is received but dropped; only
  // the status is returned.
  const u8 apdu[] = {0x80, 0x33, 0x00, 0x00, 0x00, 0x00, 0x02, 0xE0, 0x00};
  u8 answer[16];
  u32 len = sizeof answer;
  return GMCosTransmitSm(slot, 0, 0, apdu, sizeof apdu, answer, &len);
}

QE_API u32 PlatformGMCosGetMediaIdByExMediaId(u32 slot, u8 *out, u32 *len) {
  // The id is read into a local buffer first, so the card exchange does not depend on the size the
  // caller offers.
  u8 id[33];
  u32 n = sizeof id;
  if (u32 rc = GMCos_Ex_GetMediaIdWithLen(slot, 33, id, &n); rc != 0) return rc;
  return QeGetReturnData(id, n, out, len);
}
