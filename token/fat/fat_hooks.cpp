// The hook table of this edition and its entries that talk to the card: protected send, media id, card
// random, token configuration, initialisation, confirmation parameters and the key spec.
#include "token/fat/fat_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/slot_init_records.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token_cfg.h"

using namespace qe::fat;

// Entry 19 comes from the slot layer, which builds the device information from the slot's token.
QE_API u32 FatCustSetUiDevInfo(u32 slot, u32 app, u32 kind, u8 *out, u16 *len);

namespace {

constexpr u32 kSmMode = 4;

}  // namespace

// The entries are matched to the fields of BlkCustFunFatTag by position, while callers use the
// field names. A null entry holds its place: removing one, or inserting another, would shift every
// later function into the wrong field. Code that calls a hook which may be null has to test it
// first, as InitAppWithChangePin does.
const BlkCustFunFatTag gc_blkCustFunFat = {
    0xE8,
    PlatformCosSendApduSmV3Sm2,
    PlatformCosGetMediaId,
    PlatformCosGetRand,
    PlatformGetTokenCfgFromCos,
    PlatformPinExtConvertSM3Sm4,
    PlatformPinExtConvertNone,
    PlatformPinExtConvertNone,
    PlatformPinGenVerifyApdu3DesStd,
    PlatformPinGenVerifyApduSm4KSPA,
    PlatformPinGenVerifyApduDev,
    PlatformPinGenChangeApdu3DesCm2,
    PlatformPinGenChangeApduDev,
    PlatformFatTokenInitV1,
    PlatformSign2GWithTip,
    PlatformVerify2GRsaPkcs1_5,
    PlatformVerify2GSm2,
    PlatformGetConfirmUiParamToken,
    nullptr,  // [18]
    FatCustSetUiDevInfo,  // [19] the slot layer's device-information text
    PlatformPinGenChangeApduEx3DesCm2,
    nullptr,
    nullptr,
    nullptr,
    PlatformAdjustKeySpecBeforeGenKey,
    PlatformUiResetTimeout2GSign,
    nullptr,
    nullptr,
    nullptr,
};

QE_API u32 PlatformCosSendApduSmV3Sm2(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  if (answerLen == nullptr) return QE_ERR_INVALID_PARAM;
  // answerLen is room on entry and length on return, so the room is saved before Exchange gets the
  // same pointer for its result.
  const u32 capacity = *answerLen;
  return Exchange(slot, kSmMode, apdu, len, answer, capacity, answerLen);
}

// Asks for an id of n bytes by sending tag 0xD1, the length n and n zero bytes. For n = 12 the
// length byte of the command is 14 and the whole command is 19 bytes. The limit of 40 keeps an
// answer of two leading bytes plus the id, 42 at most, within the 48-byte buffer.
QE_API u32 CosGetMediaIdWithLen(u32 slot, u32 n, u8 *out, u32 *len) {
  if (len == nullptr || n > 40) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, static_cast<u8>(n + 2), 0xD1, static_cast<u8>(n)};
  a.Zeros(n);
  u8 answer[48];
  u32 got = 0;
  if (u32 rc = SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got); rc != 0) return rc;
  // Two leading bytes and at least one id byte must have arrived; got is tested first so that
  // answer[1] is not read from a shorter answer.
  if (got < 3 || answer[1] == 0) return COS_ERR_ANSWER;
  const u32 idLen = answer[1];
  if (2 + idLen > got) return COS_ERR_ANSWER;  // the id must lie inside the answer
  // The length comes from the card's answer, not from n, so an id shorter than requested is
  // returned at its real length.
  return QeGetReturnData(answer + 2, idLen, out, len);
}

QE_API u32 PlatformCosGetMediaId(u32 slot, u8 *out, u32 *len) { return CosGetMediaIdWithLen(slot, 12, out, len); }

// Collects random bytes in pieces of 2048, 32, 16 or 8, rounding the last request up and dropping
// the surplus. For len = 2100 it asks for 2048, then 32, then 32 again, of which 20 are used.
// After an error out may already hold earlier pieces, so the caller must not use it.
QE_API u32 PlatformCosGetRand(u32 slot, u32 wrapped, u8 *out, u32 len) {
  if (len == 0) return FAT_ERR_PARAM;
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  if (wrapped && gc_blkCustFunFat.SendApdu == nullptr) return QE_ERR_INVALID_DATA;
  std::vector<u8> answer(2048);
  for (u32 done = 0; done < len;) {
    const u32 left = len - done;
    u32 ask = left >= 2048 ? 2048 : left >= 32 ? 32 : left <= 8 ? 8 : left <= 16 ? 16 : 32;
    ApduBuilder a{0x00, 0x84, 0x00, 0x00};
    // 2048 does not fit the single length byte that the smaller requests use.
    if (ask == 2048)
      a.ExtLength(ask);
    else
      a.Byte(static_cast<u8>(ask));
    u32 got = 0;
    u32 rc = wrapped ? SendWrapped(slot, a.Data(), a.Size(), answer.data(), ask, &got)
                     : SendPlain(slot, a.Data(), a.Size(), answer.data(), ask, &got);
    if (rc == QE_ERR_BUFFER_TOO_SMALL || (rc == 0 && got != ask)) rc = COS_ERR_ANSWER;  // never stale bytes
    if (rc != 0) {
      // The buffer holds random bytes that may become secrets, so it is wiped on failure as well
      // as on success.
      QeMemSafeClear(answer.data(), static_cast<u32>(answer.size()));
      return rc;
    }
    const u32 take = std::min(ask, left);
    std::memcpy(out + done, answer.data(), take);
    done += take;
  }
  QeMemSafeClear(answer.data(), static_cast<u32>(answer.size()));
  return 0;
}

QE_API u32 PlatformGetTokenCfgFromCos(u32 slot, u8 *out, u32 len) {
  if (out == nullptr || len > 0xFFFF) return QE_ERR_INVALID_PARAM;
  u32 found = 0;
  if (u32 rc = CosGetAppData(slot, kTokenCfgTag, static_cast<u16>(len), &found, out); rc != 0) return rc;
  // Separates a command that succeeded but found no configuration from one that failed, whose code
  // was returned above.
  return found ? 0u : FAT_ERR_NO_TOKEN_CFG;
}

namespace {

// Gathers all differences before judging, so the running time does not show where the first one
// lies. Zero bytes compare as equal.
bool ConstantTimeEqual(const u8 *a, const u8 *b, u32 n) {
  u8 diff = 0;
  for (u32 i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

bool IsDefaultPin(const BlkFatProductCfgTag &cfg, const u8 *pin, u32 pinLen) {
  return pinLen <= 64 && cfg.defaultUserPinLen <= 64 && pinLen == cfg.defaultUserPinLen &&
         ConstantTimeEqual(pin, cfg.defaultUserPin, pinLen);
}

// Initialises and changes the PIN with one command: the default and the requested PIN go through
// the same conversion hook, and the finished change command is embedded in the initialisation
// data. Each step runs only while rc is 0, so control always reaches the wiping at the end.
u32 InitAppWithChangePin(u32 slot, const BlkFatProductCfgTag &cfg, const BlkFatInitRequestTag &request) {
  if (gc_blkCustFunFat.PinConvertUser == nullptr || gc_blkCustFunFat.GenChangeApdu == nullptr)
    return QE_ERR_INVALID_DATA;
  u8 oldKey[64], newKey[64], change[256];
  u32 oldLen = sizeof oldKey, newLen = sizeof newKey, changeLen = sizeof change;
  u32 rc = gc_blkCustFunFat.PinConvertUser(slot, cfg.defaultUserPin, cfg.defaultUserPinLen, oldKey, &oldLen);
  if (rc == 0) rc = gc_blkCustFunFat.PinConvertUser(slot, request.userPin, request.userPinLen, newKey, &newLen);
  if (rc == 0 && oldLen != newLen) rc = FAT_ERR_PARAM;
  if (rc == 0) rc = gc_blkCustFunFat.GenChangeApdu(slot, 1, oldKey, oldLen, newKey, newLen, change, &changeLen);
  // The limit keeps both length bytes below 256 and the whole command at 256 bytes: 245 gives a
  // data length of 251 after a five-byte header.
  if (rc == 0 && changeLen > 245) rc = QE_ERR_DATA_LENGTH;
  if (rc == 0) {
    // The inner length covers the two mark bytes, the two-byte length and the change command; the
    // outer one adds the tag and its length byte. A change command of 40 bytes gives 44 and 46.
    ApduBuilder a{0x80, 0x33, 0x00, 0x00, static_cast<u8>(changeLen + 6), 0x88, static_cast<u8>(changeLen + 4),
                  0x3E, 0x5D};
    a.Be16(changeLen).Bytes(change, changeLen);
    u8 answer[16];
    u32 got = 0;
    rc = SendWrapped(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
    QeMemSafeClear(a.Raw().data(), a.Size());
  }
  QeMemSafeClear(oldKey, sizeof oldKey);
  QeMemSafeClear(newKey, sizeof newKey);
  QeMemSafeClear(change, sizeof change);
  return rc;
}

}  // namespace

// Takes the PIN-changing path only if the product configuration asks for it and the request has a
// non-empty PIN that fits its field and differs from the default. Otherwise it sends the plain
// initialisation. The PIN-changing path returns no answer bytes, which is why the length is zeroed
// beforehand.
QE_API u32 PlatformFatTokenInitV1(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen) {
  BlkFatProductCfgTag cfg;
  if (u32 rc = GetProductConfig(&cfg); rc != 0) return rc;
  u32 capacity = answerLen != nullptr ? *answerLen : 0;
  if (answerLen != nullptr) *answerLen = 0;
  u32 rc;
  if (cfg.initWithPinChange != 0 && request != nullptr && request->userPinLen != 0 &&
      request->userPinLen <= sizeof request->userPin && !IsDefaultPin(cfg, request->userPin, request->userPinLen)) {
    rc = InitAppWithChangePin(slot, cfg, *request);
  } else {
    u32 len = capacity;
    rc = CosInitApp(slot, 0x3E5D, answer, &len);
    if (answerLen != nullptr) *answerLen = len;
  }
  // The configuration copy contains the default user PIN.
  QeMemSafeClear(&cfg, sizeof cfg);
  return rc;
}

// Maps several kinds onto one configured entry, for example 3 and 9 both onto entry 1. An unknown
// kind is not an error: it yields 0 for both values. Either output may be null.
QE_API u32 PlatformGetConfirmUiParamCfg(u32 kind, u32 *timeoutSeconds, u32 *enabled) {
  BlkFatProductCfgTag cfg;
  if (u32 rc = GetProductConfig(&cfg); rc != 0) return rc;
  int index = -1;
  switch (kind) {
    case 2: index = 0; break;
    case 3: case 9: index = 1; break;
    case 4: case 8: case 10: case 14: index = 2; break;
    case 1: index = 3; break;
    case 5: index = 4; break;
    case 12: index = 5; break;
    case 11: index = 6; break;
    default: break;
  }
  const u32 t = index < 0 ? 0 : cfg.confirm[index].timeoutSeconds;
  const u32 e = index < 0 ? 0 : cfg.confirm[index].enabled;
  if (timeoutSeconds != nullptr) *timeoutSeconds = t;
  if (enabled != nullptr) *enabled = e;
  return 0;
}

QE_API u32 PlatformGetConfirmUiParamToken(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled) {
  u32 t = 0, e = 0;
  if (u32 rc = PlatformGetConfirmUiParamCfg(kind, &t, &e); rc != 0) return rc;
  if (kind == 1) {
    u32 card = 0;
    // The card's own timeout replaces the configured one for this kind; if the card cannot be
    // asked, the configured value stays and the call still succeeds.
    if (CosGet2GSignTimeOut(slot, &card) == 0) t = card;
  }
  if (timeoutSeconds != nullptr) *timeoutSeconds = t;
  if (enabled != nullptr) *enabled = e;
  return 0;
}

QE_API u32 PlatformAdjustKeySpecBeforeGenKey(u32, u32, u32, u32, u32, u32 *keySpec) {
  BlkFatProductCfgTag cfg;
  // Callers see only two failure codes from here: invalid data passes through, and any other
  // configuration error becomes FAT_ERR_PARAM.
  if (u32 rc = GetProductConfig(&cfg); rc != 0) return rc == QE_ERR_INVALID_DATA ? rc : FAT_ERR_PARAM;
  if (cfg.keySpecSwitch == 1 && keySpec != nullptr) *keySpec = 2;
  return 0;
}

QE_API u32 PlatformCosGetVersion(u32 slot, u16 *version) { return CosGetVersion(slot, 0x0201, version); }

// Fills the record step by step after clearing it, so a failure part way leaves the earlier fields
// set and the later ones zero.
QE_API u32 PlatformGetTokenFeature(u32 slot, BlkTokenFeatureTag *out) {
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  *out = BlkTokenFeatureTag{};
  if (u32 rc = CosGetVidPid(slot, &out->vid, &out->pid); rc != 0) return rc;
  if (u32 rc = CosGetVersion(slot, 0x0201, &out->version); rc != 0) return rc;
  // Larger than the record's field, so a longer id is cut rather than refused: 40 bytes are stored
  // as the first 32.
  u8 id[256];
  u32 idLen = sizeof id;
  if (u32 rc = CosGetMediaId(slot, id, &idLen); rc != 0) return rc;
  out->mediaIdLen = std::min<u32>(idLen, sizeof out->mediaId);  // the record has room for 32 bytes
  std::memcpy(out->mediaId, id, out->mediaIdLen);
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
  out->featureWord = cfg->featureWord;
  return 0;
}

namespace {

std::atomic<const BlkCustFunFatTag *> s_testHooks{nullptr};

}  // namespace

namespace qe::fat {

const BlkCustFunFatTag &FatHooks() {
  // Loaded once, so the null test and the use see the same table even if another thread switches
  // it in between.
  const BlkCustFunFatTag *table = s_testHooks.load();
  return table != nullptr ? *table : gc_blkCustFunFat;
}

// Only the pointer is kept, so the table must outlive its use; null brings back the built-in
// table.
void SetFatHooksForTesting(const BlkCustFunFatTag *table) { s_testHooks.store(table); }

// The key algorithm comes from the product configuration, 1 for RSA and 2 for SM2, and only the
// hash algorithm from the caller. The configuration is read first, so its error is reported even
// when auth is null.
u32 HashAlg2CosRemote(const BlkRemoteAuthParamTag *auth, u8 *code) {
  BlkFatProductCfgTag cfg;
  if (u32 rc = GetProductConfig(&cfg); rc != 0) return rc;
  if ((cfg.remoteAuthAlg != 1 && cfg.remoteAuthAlg != 2) || auth == nullptr || auth->mode != 0) return FAT_ERR_PARAM;
  return _HashAlgId2Cos(cfg.remoteAuthAlg == 1 ? kKeyAlgRsa : kKeyAlgSm2, auth->hashAlg, code);
}

}  // namespace qe::fat
