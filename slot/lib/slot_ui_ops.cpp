// Slot operations that involve the user: ask for, verify and change PINs through dialogs, change the label,
// show a prompt, choose a token, set the dialog language and ask for a remote unblock. The dialogs come from
// the UI request layer; in no-UI mode every one of them answers 0xE0FFFFFF. Every record that held a PIN, and
// every converted PIN, is wiped on every path.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_init_records.h"
#include "token/shared/slot_result.h"
#include "token/shared/ui_request.h"
#include "token/common/token_records.h"
#include "token/usb/usb_result.h"

namespace qe::slot {
namespace {

constexpr u32 kFingerprintMethod = 5;
constexpr u32 kTokenInitialised = 0x400;
constexpr u32 kStructuredPrompt = SLOT_ERR_PROMPT;
constexpr u32 kTextsRoom = kUiTokenListChoice;  // the texts of the token list end where the choice begins

bool IsWrongPin(u32 rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; }
bool IsFingerprint(u32 type) { return type == 6 || type == 7; }
// A fingerprint type falls back to its PIN: 6 to the user PIN, 7 to the administrator PIN.
u32 PinOf(u32 type) { return type == 6 ? 1 : type == 7 ? 2 : type; }

// A dialog record, wiped when it goes out of scope.
template <typename Record>
struct Wiped {
  Record r{};
  ~Wiped() { QeMemSafeClear(&r, sizeof r); }
};

// A PIN converted by the family, wiped when it goes out of scope.
struct ConvertedPin {
  u8 pin[64] = {};
  u32 len = sizeof pin;
  ~ConvertedPin() { QeMemSafeClear(pin, sizeof pin); }
};

u32 Convert(BlkSlotRecordTag &record, u32 type, const BlkUiPinRecordTag &plain, ConvertedPin *out) {
  out->len = sizeof out->pin;
  return CallFamily(record.funList.PinExtConvert, record.slot, &type, reinterpret_cast<const u8 *>(plain.text),
                    u32{plain.len}, +out->pin, &out->len);
}

// Hands a PIN from a dialog record to the caller: 0xE060300C, nothing written, when it does not fit.
u32 HandOutPin(const BlkUiPinRecordTag &record, u8 *pin, u32 *pinLen) {
  const u32 len = record.len;
  if (*pinLen < len) return SLOT_ERR_BUFFER_TOO_SMALL;
  std::memcpy(pin, record.text, len);
  *pinLen = len;
  return 0;
}

// The structured prompt request of SlotUiPrompt (code 0xE0603010).
struct BlkUiPromptRequestTag {
  u32 size;  // sizeof the record
  u32 form;  // 1 = the device's configuration, with the code and value below
  u32 slot;
  u32 code;
  u32 value;
  const u8 *text;
  u32 textLen;
};

// Entry 12: the PIN policy of an operation.
u32 PinPolicy(u32 slot, u32 operation, u32 *requirement, u32 *third) {
  PFN_SlotPinPermission policy = SlotHooks().PinPermission;
  if (policy == nullptr) return QE_ERR_INVALID_DATA;
  u32 checkFlag = 0;
  return policy(slot, operation, requirement, &checkFlag, third);
}

// The number of enrolled fingerprints of a type.
u32 EnrolledFingerprints(u32 app, u32 type, u32 *count) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    u8 list[32] = {};
    u32 len = sizeof list;
    if (u32 rc = CallFamily(record.funList.FpEnum, SlotOf(app), AppOf(app), type, +list, &len); rc != 0) return rc;
    *count = len;
    return 0u;
  });
}

// Shows the wrong-PIN prompt of a failed dialog verification and answers the prompt's result.
u32 WrongPinPrompt(const BlkPlatParamTag &cfg, u32 slot, u32 type, u32 status, u32 triesBefore) {
  BlkUiPromptRequestTag request{sizeof(BlkUiPromptRequestTag), cfg.uiMode, slot, status, 0, nullptr, 0};
  if (IsFingerprint(type)) {
    const u32 lost = triesBefore > (status & 0xF) ? triesBefore - (status & 0xF) : 0;
    request.value = 0xB0000 | std::min(lost, cfg.fpVerifyAttempts);
  }
  return SlotUiPrompt(kStructuredPrompt, 0, reinterpret_cast<const u8 *>(&request), sizeof request);
}

// One entry of the token choice and its text in the list.
struct TokenChoice {
  u32 slot;
  std::string text;
};

std::string ChoiceText(const BlkTokenInfoTag &info) {
  const int serialLen = static_cast<int>(strnlen(info.serial, std::min<size_t>(info.serialLen, sizeof info.serial)));
  const int labelLen = static_cast<int>(std::min<size_t>(info.labelLen, sizeof info.label));
  char text[96];
  std::snprintf(text, sizeof text, "SN: %.*s Name: %.*s", serialLen, info.serial, labelLen, info.label);
  return text;
}

// The initialised tokens of the listed slots, in list order.
u32 InitialisedTokens(std::vector<TokenChoice> *choices) {
  u32 ids[kSlotMax], count = kSlotMax;
  if (u32 rc = SlotList(1, ids, &count); rc != 0) return rc;
  for (u32 i = 0; i < count && i < kSlotMax; ++i) {
    BlkSlotRecordTag *record = nullptr;
    if (SlotTransactionBeginEx(ids[i], 1, &record, kWaitForever) != 0) continue;
    BlkTokenInfoTag info{};
    info.size = kTokenInfoSizeV2;
    info.version = 2;
    if (CallFamily(record->funList.GetInfo, ids[i], &info) == 0 && (info.flags & kTokenInitialised) != 0)
      choices->push_back({ids[i], ChoiceText(info)});
    SlotTransactionEnd(record);
  }
  return 0;
}

}  // namespace
}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 SlotUiGetPin(u32 app, u32 pinType, u32 confirm, u8 *pin, u32 *pinLen) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  if ((pinType != 1 && pinType != 2) || pin == nullptr || pinLen == nullptr) return SLOT_ERR_INVALID_ARG;
  BlkUiConfigTag cfg{};
  if (u32 rc = SlotUiGetAppConfig(SlotOf(app), AppOf(app), confirm == 1 ? 2 : 1, &cfg); rc != 0) return rc;
  Wiped<BlkUiPinRecordTag> record;
  const u32 rc = confirm == 1 ? UiMidGetPinConfirm(&cfg, &record.r) : UiMidGetPin(&cfg, pinType, 0, &record.r);
  return rc != 0 ? rc : HandOutPin(record.r, pin, pinLen);
}

QE_API u32 SlotUiVerifyPin(u32 app, u32 pinType, const BlkUiVerifyPinParamTag *param) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  if (param == nullptr) return SLOT_ERR_INVALID_ARG;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  info.version = 2;
  if (u32 rc = SlotGetTokenInfo(SlotOf(app), &info); rc != 0) return rc;
  const u32 slot = SlotOf(app);
  u32 type = pinType;
  if (IsFingerprint(type)) {
    if (info.confirmKind == kFingerprintMethod) {
      u32 enrolled = 0;
      if (u32 rc = EnrolledFingerprints(app, type, &enrolled); rc != 0) return rc;
      if (enrolled == 0) type = PinOf(type);
    } else {
      type = PinOf(type);
    }
  }
  // The PIN policy is asked for the user's PIN and fingerprint only.
  if ((type == 1 || type == 6) && (param->mode == 0 || param->mode == 2)) {
    u32 requirement = 2;
    if (u32 rc = PinPolicy(slot, param->policyOperation, &requirement, nullptr); rc != 0) return rc;
    if (requirement == 0) return 0;
    if (requirement == 1) {
      const u32 rc = SlotCachePinVerifyEx(app, IsFingerprint(type) ? 1 : 0);
      if (rc != SLOT_ERR_NO_CACHED_PIN) return rc;
    }
  }
  for (;;) {
    u32 tries = 0;
    if (u32 rc = SlotGetPinInfo(app, type, nullptr, &tries, nullptr); rc != 0) return rc;
    if (tries == 0) return 0xE06163C0;
    PFN_SlotUiVerifyPin dialog = SlotHooks().UiVerifyPin;
    if (dialog == nullptr) return QE_ERR_INVALID_DATA;
    const u32 rc = dialog(app, type, param->mode);
    if (!IsWrongPin(rc) || rc == 0xE06163C0) return rc;
    const u32 answer = WrongPinPrompt(*cfg, slot, type, rc, tries);
    if (answer == UI_PROMPT_BUTTON1) continue;
    if (answer == UI_PROMPT_BUTTON2 && IsFingerprint(type)) {
      u32 requirement = 0, third = 0;
      if (u32 r = PinPolicy(slot, param->policyOperation, &requirement, &third); r != 0) return r;
      if (third != 2) return SLOT_ERR_CANCELLED;
      type = PinOf(type);
      continue;
    }
    // Button 2 for a PIN, button 3, and any other button: the PIN was not verified, so the user gave up.
    if (answer == UI_PROMPT_BUTTON2 || answer == UI_PROMPT_BUTTON3 || answer == UI_PROMPT_OTHER)
      return SLOT_ERR_CANCELLED;
    return answer;
  }
}

QE_API u32 SlotUiChangePin(u32 app, u32 pinType) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  PFN_SlotUiChangePin change = SlotHooks().UiChangePin;
  if (change == nullptr) return QE_ERR_INVALID_DATA;
  const u32 rc = change(app, pinType);
  if ((rc == 0 && pinType == 1) || IsWrongPin(rc)) SlotCachePinClr(app);
  return rc;
}

QE_API u32 SlotUiChangeLabel(u32 slot) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  const BlkPlatParamTag *plat = nullptr;
  if (u32 rc = GetPlatParam(&plat); rc != 0) return rc;
  BlkUiConfigTag cfg{};
  u32 tokenType = 0;
  // No transaction is held while the dialog is shown.
  if (u32 rc = InTransaction(slot, [&](BlkSlotRecordTag &record) {
        tokenType = record.tokenType;
        return SlotUiGetDevConfig(slot, 8, &cfg);
      });
      rc != 0)
    return rc;
  const bool fat = tokenType == TOKEN_TYPE_FAT;
  Wiped<BlkUiPinRecordTag> pin;
  Wiped<BlkUiLabelRecordTag> label;
  if (u32 rc = fat ? UiMidGetChangeLabel(&cfg, &pin.r, &label.r) : UiMidGetChangeLabelWithoutPin(&cfg, &label.r);
      rc != 0)
    return rc;
  // The back end may not enforce the limits: the label is held to them as SlotChangeLabel holds it.
  const u32 labelLen = label.r.len;
  if (labelLen < plat->labelMin || labelLen > plat->labelMax) return SLOT_ERR_INVALID_ARG;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (fat) {
      ConvertedPin converted;
      const u32 rc = Convert(record, 1, pin.r, &converted);
      QeMemSafeClear(&pin.r, sizeof pin.r);
      if (rc != 0) return rc;
      if (u32 r = CallFamily(record.funList.VerifyPin, slot, 0u, 1u, +converted.pin, converted.len); r != 0) return r;
    }
    if (u32 rc = CallFamily(record.funList.ChangeLabel, slot, reinterpret_cast<const u8 *>(label.r.text), labelLen);
        rc != 0)
      return rc;
    CallFamily(record.funList.SetEvent, slot, SLOT_EVENT_INFO_CHANGED);
    return 0u;
  });
}

QE_API u32 SlotUiPrompt(u32 code, u32 value, const u8 *data, u32 dataLen) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  BlkUiConfigTag cfg{};
  BlkUiPromptTag prompt{};
  const u8 *text = data;
  u32 textLen = dataLen;
  prompt.code = code;
  prompt.value = value;
  if (code == kStructuredPrompt) {
    if (data == nullptr || dataLen < sizeof(BlkUiPromptRequestTag)) return SLOT_ERR_INVALID_ARG;
    BlkUiPromptRequestTag request;
    std::memcpy(&request, data, sizeof request);
    if (request.form == 1) {
      if (u32 rc = SlotUiGetDevConfig(request.slot, 3, &cfg); rc != 0) return rc;
      cfg.uiMode = 1;
      prompt.code = request.code;
      prompt.value = request.value;
      text = request.text;
      textLen = request.textLen;
    } else {
      cfg.uiMode = request.form;
    }
  }
  if (text != nullptr && textLen <= sizeof prompt.text) {
    std::memcpy(prompt.text, text, textLen);
    prompt.textLen = textLen;
  }
  return UiMidShowPromptMsg(&cfg, &prompt);
}

QE_API u32 SlotUiSelToken(u32 *slot) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  if (slot == nullptr) return SLOT_ERR_INVALID_ARG;
  std::vector<TokenChoice> choices;
  if (u32 rc = InitialisedTokens(&choices); rc != 0) return rc;
  if (choices.empty()) return DRV_ERR_DEVICE_GONE;
  if (choices.size() == 1) {
    *slot = choices[0].slot;
    return 0;
  }
  // One text per token, each with its NUL; a token whose text no longer fits is not offered.
  std::vector<u8> block(kUiTokenListSize, 0);
  size_t used = 0, offered = 0;
  for (const TokenChoice &c : choices) {
    if (used + c.text.size() + 1 > kTextsRoom) break;
    std::memcpy(block.data() + used, c.text.c_str(), c.text.size() + 1);
    used += c.text.size() + 1;
    ++offered;
  }
  if (u32 rc = UiMidGetSelToken(block.data()); rc != 0) return rc;
  const char *chosen = reinterpret_cast<const char *>(block.data() + kUiTokenListChoice);
  for (size_t i = 0; i < offered; ++i)
    if (choices[i].text == chosen) {
      *slot = choices[i].slot;
      return 0;
    }
  return UI_ERR_NO_UI;
}

QE_API u32 SlotUiSetLang(u32 langId) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  return UiMidSetLangId(langId);
}

QE_API u32 SlotUiUnblockPin(u32 app) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  BlkUiConfigTag cfg{};
  if (u32 rc = SlotUiGetAppConfig(SlotOf(app), AppOf(app), 7, &cfg); rc != 0) return rc;
  Wiped<BlkUiPinRecordTag> admin, user;
  if (u32 rc = UiMidGetUnblockPin(&cfg, &admin.r, &user.r); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    ConvertedPin so, fresh;
    u32 rc = Convert(record, 2, admin.r, &so);
    if (rc == 0) rc = Convert(record, 1, user.r, &fresh);
    QeMemSafeClear(&admin.r, sizeof admin.r);
    QeMemSafeClear(&user.r, sizeof user.r);
    if (rc != 0) return rc;
    return SlotUnblockPinEx(app, 0, so.pin, so.len, fresh.pin, fresh.len);
  });
}

QE_API u32 SlotUiGetRemoteUnblockPin(u32 app, u8 *pin, u32 *pinLen, u8 *data, u32 *dataLen) {
  if (u32 rc = RemoteGuard(); rc != 0) return rc;
  if (pin == nullptr || pinLen == nullptr || data == nullptr || dataLen == nullptr) return SLOT_ERR_INVALID_ARG;
  BlkUiConfigTag cfg{};
  if (u32 rc = SlotUiGetAppConfig(SlotOf(app), AppOf(app), 12, &cfg); rc != 0) return rc;
  Wiped<BlkUiPinRecordTag> record;
  if (u32 rc = UiMidGetRemoteUnblockPin(&cfg, &record.r, data, dataLen); rc != 0) return rc;
  return HandOutPin(record.r, pin, pinLen);
}
