// The UI request layer: request builders, tips, waits for the user and the adapters to the UI back end.
#include "token/shared/ui_request.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "common/runtime/atomic.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "token/shared/slot_result.h"
#include "token/shared/ui_backend.h"
#include "token/common/token_records.h"
#include "token/driver/drv_api.h"

namespace {

using qe::ui::CurrentUiBackend;

// Added to the small kind number when a header is filled, so kind 4 is stored as 0x10004. Code
// that reads the kind back from a request sees this larger value.
constexpr u32 kKindBase = 0x10000;
constexpr u32 kViewWaitMs = 200;
constexpr u32 kDeviceCheckMs = 100;
constexpr u32 kCancelMs = 200;
constexpr u32 kPromptFields = offsetof(BlkUiPromptTag, reserved);  // what the view reads of a prompt block
// One byte less than the choice field at the block's end, so that UiMidGetSelToken can put a NUL
// after the longest text.
constexpr u32 kChoiceMax = kUiTokenListSize - kUiTokenListChoice - 1;

// No view exists before UiMidInit, so the layer starts in no-UI mode; UiMidInit stores the product's switch.
std::atomic<u32> gs_noUi{1};

// Relaxed order is enough for the flag's own value, but seeing 0 here orders no other memory: it
// does not tell another thread that the back end's start has finished.
bool NoUi() { return gs_noUi.load(std::memory_order_relaxed) != 0; }

// Refuses null and the all-ones pointer, so a caller's handle holding either is turned away before
// it is dereferenced.
bool IsRequest(const void *request) { return request != nullptr && request != reinterpret_cast<void *>(~uintptr_t{0}); }

// The ui_offset constants count from the start of the request, so payloads are reached through
// this byte view.
u8 *Bytes(BlkUiRequestTag *request) { return reinterpret_cast<u8 *>(request); }
const u8 *Bytes(const BlkUiRequestTag *request) { return reinterpret_cast<const u8 *>(request); }

// The adapters to the back end: true when the back end answered 0. The start's answer is not used: a failed
// start shows up as failing views.
u32 UiModuleInit(u32 productCode, const char *moduleText) {
  CurrentUiBackend().Init(productCode, moduleText);
  return 1;
}
bool UiModuleFinal() { return CurrentUiBackend().Final() == 0; }
// A null request answers false without reaching the back end, so callers see a missing request as
// a failed view.
bool UiViewPrepare(BlkUiRequestTag *r) { return r != nullptr && CurrentUiBackend().Prepare(r) == 0; }
bool UiViewShow(BlkUiRequestTag *r) { return r != nullptr && CurrentUiBackend().ShowAsync(r) == 0; }
bool UiViewUpdate(BlkUiRequestTag *r) { return r != nullptr && CurrentUiBackend().Update(r) == 0; }
bool UiViewEnd(BlkUiRequestTag *r) { return r != nullptr && CurrentUiBackend().End(r) == 0; }
// True while the view is still open after waiting at most ms milliseconds.
bool UiViewWait(BlkUiRequestTag *r, u32 ms) { return r != nullptr && CurrentUiBackend().Wait(r, ms) == 0; }
// Passes on the back end's own code, unlike the bool adapters. The callback's answer arrives
// separately through result, and callers must look at both.
u32 UiViewRunModal(BlkUiRequestTag *r, PFN_UiModalCallback callback, void *context, u32 *result) {
  if (r == nullptr || result == nullptr) return SLOT_ERR_INVALID_ARG;
  return CurrentUiBackend().RunModal(r, callback, context, result);
}

// The word can change while the layer waits on it. The acquire load keeps later reads of the
// request's output fields from being moved ahead of it.
u32 ResultWord(const BlkUiRequestTag *r) { return __atomic_load_n(&r->result, __ATOMIC_ACQUIRE); }

// The code of a finished request's result word.
u32 MapResult(u32 word) {
  switch (word) {
    case UI_RESULT_DONE: return 0;
    case UI_RESULT_CANCELLED: return SLOT_ERR_CANCELLED;
    case UI_RESULT_ENDED: return SLOT_ERR_UI_ENDED;
    // A word outside the three known ones counts as a failed view, so a back end that stores no
    // valid result cannot pass for success.
    default: return SLOT_ERR_UI;
  }
}

// A zeroed request on the heap, wiped and freed when it goes out of scope unless released to the caller.
class OwnedRequest {
 public:
  // The allocator's answer is not kept: a failure shows as a null get(), which each user tests
  // before touching the request.
  OwnedRequest() { QeMemAlloc(reinterpret_cast<void **>(&request_), nullptr, kUiRequestSize); }
  ~OwnedRequest() { Free(&request_); }
  OwnedRequest(const OwnedRequest &) = delete;
  OwnedRequest &operator=(const OwnedRequest &) = delete;
  BlkUiRequestTag *get() const { return request_; }
  // Leaves null behind, so the destructor then frees nothing and the caller owns the request. For
  // tips, TipEnd is what frees it later.
  BlkUiRequestTag *Release() { return std::exchange(request_, nullptr); }
  // Static, so that TipEnd can use it on a request that was released earlier. The clearing comes
  // before the free because requests carry PINs.
  static void Free(BlkUiRequestTag **request) {
    if (*request == nullptr) return;
    QeMemSafeClear(*request, kUiRequestSize);
    QeMemFree(reinterpret_cast<void **>(request));
  }

 private:
  BlkUiRequestTag *request_ = nullptr;
};

// A missing configuration is no error here, since tips may come without one. The length is checked
// before the copy because it comes from the caller and deviceInfo has a fixed size.
u32 CopyDeviceInfo(BlkUiRequestTag *r, const BlkUiConfigTag *cfg) {
  if (cfg == nullptr) return 0;
  if (cfg->deviceTextLen > kUiDeviceInfoMax) return QE_ERR_DATA_LENGTH;
  r->deviceInfoLength = cfg->deviceTextLen;
  std::memcpy(r->deviceInfo, cfg->deviceText, cfg->deviceTextLen);
  return 0;
}

// Handed to SetUiField as one value, so the order minimum, then maximum is part of the request's
// layout.
struct Limits {
  u32 minimum, maximum;
};
Limits UserLimits(const BlkUiConfigTag &c) { return {c.userPinMin, c.userPinMax}; }
Limits AdminLimits(const BlkUiConfigTag &c) { return {c.adminPinMin, c.adminPinMax}; }
Limits LabelLimits(const BlkUiConfigTag &c) { return {c.labelMin, c.labelMax}; }
// Only type 2 selects the administrator's limits; any other value, known or not, gets the user's.
Limits TypeLimits(const BlkUiConfigTag &c, u32 pinType) { return pinType == 2 ? AdminLimits(c) : UserLimits(c); }

// A text record the back end wrote (PIN or label), read within its field: a text without its NUL inside the
// field is refused; the length handed on is the measured one, never the back end's length word.
template <typename Record>
u32 TakeRecord(const BlkUiRequestTag *r, u32 offset, Record *out) {
  // Works on a private copy, so the measured text and the text handed on are the same bytes even
  // if the request changes meanwhile. On failure *out is left untouched.
  Record record;
  std::memcpy(&record, Bytes(r) + offset, sizeof record);
  const size_t len = strnlen(record.text, sizeof record.text);
  u32 rc = SLOT_ERR_UI;
  // strnlen answers the full field size when it finds no NUL, so equality means an unterminated
  // text. For "1234", a NUL and leftover bytes, len is 4 and everything from index 4 on is zeroed,
  // so no leftovers reach the caller.
  if (len < sizeof record.text) {
    std::memset(record.text + len, 0, sizeof record.text - len);
    record.len = static_cast<u32>(len);
    *out = record;
    rc = 0;
  }
  QeMemSafeClear(&record, sizeof record);
  return rc;
}

// Runs one dialog request: header, inputs, device information, the view, then the outputs. The request is
// wiped on every path.
template <typename Fill, typename Take>
u32 RunDialog(u32 kind, const BlkUiConfigTag *cfg, Fill fill, Take take) {
  // Comes before the argument check, so no-UI mode answers UI_ERR_NO_UI whatever the arguments
  // are. The public dialogs skip their own pointer checks in that mode for the same reason.
  if (NoUi()) return UI_ERR_NO_UI;
  if (cfg == nullptr) return SLOT_ERR_INVALID_ARG;
  OwnedRequest owned;
  BlkUiRequestTag *r = owned.get();
  if (r == nullptr) return QE_ERR_NO_MEMORY;
  // Passes the address of the kind field, not of the request; UiUtilsFillHeader steps back from it
  // to the start.
  u32 rc = UiUtilsFillHeader(kind, cfg, Bytes(r) + offsetof(BlkUiRequestTag, kind));
  if (rc == 0) {
    // The fill callbacks dereference cfg, which relies on the null check above.
    fill(r);
    rc = CopyDeviceInfo(r, cfg);
  }
  if (rc == 0) rc = UiUtilsOperation(cfg->slot, r);
  // Reached only when the result word was UI_RESULT_DONE, as MapResult gives 0 for nothing else.
  // Cancelled or failed dialogs therefore leave the caller's records unwritten.
  if (rc == 0) rc = take(r);
  return rc;
}

u32 ChangePinDialog(u32 kind, const BlkUiConfigTag *cfg, u32 pinType, BlkUiPinRecordTag *oldPin,
                    BlkUiPinRecordTag *newPin) {
  if (!NoUi() && (oldPin == nullptr || newPin == nullptr)) return SLOT_ERR_INVALID_ARG;
  return RunDialog(
      kind, cfg,
      [&](BlkUiRequestTag *r) {
        SetUiField(r, ui_offset::kChangeType, pinType);
        SetUiField(r, ui_offset::kChangeLimits, TypeLimits(*cfg, pinType));
      },
      [&](const BlkUiRequestTag *r) {
        // The old PIN is handed over before the new one is checked, so a refused new PIN returns
        // an error with oldPin already filled.
        u32 rc = TakeRecord(r, ui_offset::kChangeOld, oldPin);
        if (rc == 0) rc = TakeRecord(r, ui_offset::kChangeNew, newPin);
        return rc;
      });
}

// A null pin selects the variant without a PIN: its limits are sent as 0 and 0, and the PIN field
// is not read back.
u32 LabelDialog(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin, BlkUiLabelRecordTag *label) {
  if (!NoUi() && label == nullptr) return SLOT_ERR_INVALID_ARG;
  return RunDialog(
      UI_KIND_GET_CHANGE_LABEL, cfg,
      [&](BlkUiRequestTag *r) {
        SetUiField(r, ui_offset::kLimits, pin != nullptr ? UserLimits(*cfg) : Limits{0, 0});
        SetUiField(r, ui_offset::kLabelLimits, LabelLimits(*cfg));
      },
      [&](const BlkUiRequestTag *r) {
        u32 rc = TakeRecord(r, ui_offset::kLabel, label);
        if (rc == 0 && pin != nullptr) rc = TakeRecord(r, ui_offset::kLabelPin, pin);
        return rc;
      });
}

// Prepares a tip request (confirmation tip, kind 4, or waiting tip, kind 11) and hands it to the caller.
u32 TipPre(u32 kind, const BlkUiConfigTag *cfg, const void *payload, u32 payloadLen, void **request) {
  // Without a UI the caller gets a null request and success, so the same Pre, Show, wait, End
  // sequence runs through with every view step doing nothing.
  if (NoUi()) {
    if (request != nullptr) *request = nullptr;
    return 0;
  }
  if (request == nullptr || payload == nullptr) return SLOT_ERR_INVALID_ARG;
  OwnedRequest owned;
  BlkUiRequestTag *r = owned.get();
  if (r == nullptr) return QE_ERR_NO_MEMORY;
  // A null cfg is accepted here, unlike in RunDialog: the header is then filled from zeros and no
  // device text is copied. Each early return lets OwnedRequest wipe and free the request.
  if (u32 rc = UiUtilsFillHeader(kind, cfg, Bytes(r) + offsetof(BlkUiRequestTag, kind)); rc != 0) return rc;
  // Must follow UiUtilsFillHeader, which writes the plain thread id into both words: on thread 100
  // a waiting tip carries 101 in each.
  if (kind == UI_KIND_WAITING_TIP) ++r->threadId[0], ++r->threadId[1];
  std::memcpy(Bytes(r) + ui_offset::kTip, payload, payloadLen);
  if (u32 rc = CopyDeviceInfo(r, cfg); rc != 0) return rc;
  if (!UiViewPrepare(r)) return SLOT_ERR_UI;
  *request = owned.Release();
  return 0;
}

// Overwrites the payload given to TipPre, so the tip can change between preparing and showing. The
// request stays with the caller, also when showing fails.
u32 TipShow(void *request, const void *payload, u32 payloadLen) {
  if (NoUi()) return 0;
  if (request == nullptr || payload == nullptr) return SLOT_ERR_INVALID_ARG;
  auto *r = static_cast<BlkUiRequestTag *>(request);
  std::memcpy(Bytes(r) + ui_offset::kTip, payload, payloadLen);
  return UiViewShow(r) ? 0 : SLOT_ERR_UI;
}

u32 TipEnd(void **request) {
  if (NoUi()) return 0;
  if (request == nullptr || !IsRequest(*request)) return SLOT_ERR_INVALID_INDEX;
  auto *r = static_cast<BlkUiRequestTag *>(*request);
  // The request is freed only after the view has ended. If ending fails, the memory and the
  // caller's pointer stay as they were and the call can be repeated.
  if (!UiViewEnd(r)) return SLOT_ERR_UI;
  // Works on the local pointer, so the caller's own is cleared separately to keep it from
  // dangling.
  OwnedRequest::Free(&r);
  *request = nullptr;
  return 0;
}

}  // namespace

u32 UiMidIsNoUi() { return NoUi() ? 1 : 0; }

// Any non-zero noUi keeps the back end unstarted. The answer is 1 in either case; here and in
// UiMidFinal 1 means success, against the 0 of the other calls.
QE_API u32 UiMidInit(u32 noUi, u32 productCode, const char *moduleText) {
  gs_noUi = noUi;
  if (noUi == 0) UiModuleInit(productCode, moduleText);
  return 1;
}

QE_API u32 UiMidFinal() { return NoUi() ? 1 : UiModuleFinal() ? 1 : 0; }

QE_API u32 UiUtilsFillHeader(u32 kind, const BlkUiConfigTag *cfg, u8 *header) {
  if (header == nullptr) return SLOT_ERR_INVALID_ARG;
  // The header pointer must lie inside a complete request, because the thread ids and flags are
  // written relative to its start.
  auto *r = reinterpret_cast<BlkUiRequestTag *>(header - offsetof(BlkUiRequestTag, kind));
  const u32 thread = static_cast<u32>(GetCurrentThreadId());
  r->threadId[0] = r->threadId[1] = thread;
  if (kind < UI_KIND_GET_PIN || kind > UI_KIND_GET_REMOTE_UNBLOCK_PIN) return SLOT_ERR_UI;
  const BlkUiConfigTag zero{};
  const BlkUiConfigTag &c = cfg != nullptr ? *cfg : zero;
  r->kind = kKindBase + kind;
  r->uiMode = c.uiMode;
  // A flag already at 1 is kept. Otherwise a configured 0 clears it, and a non-zero one sets it
  // only for kinds that ask for a PIN: with a zeroed request and confirmFlag 1, kind 1 gets 1
  // while kind 4 stays 0.
  if (r->confirmFlag != 1) {
    const bool asksPin = kind == 1 || kind == 2 || kind == 5 || kind == 6 || kind == 7 || kind == 8 || kind == 12;
    if (c.confirmFlag == 0)
      r->confirmFlag = 0;
    else if (asksPin)
      r->confirmFlag = 1;
  }
  return 0;
}

// Answers 0 only when the driver call succeeds and reports state 8. A failed check gives 1, and
// the wait loop in GetUserOperationReal stops on 0, so a driver error alone does not end a wait.
QE_API u32 IsSlotValid(u32 slot) {
  u32 state = 0;
  return DrvCheckDevice(slot, &state) == 0 && state == 8 ? 0 : 1;
}

// Runs until the user, the token or the view ends the wait. Each round looks at the view's result
// first and only then polls the token, so a cancel by the user is noticed before another token
// command is sent.
QE_API u32 GetUserOperationReal(void *pollContext) {
  auto *ctx = static_cast<BlkUiPollContextTag *>(pollContext);
  if (ctx == nullptr || ctx->request == nullptr) return SLOT_ERR_INVALID_ARG;
  while (UiViewWait(ctx->request, kViewWaitMs)) {
    const u32 word = ResultWord(ctx->request);
    // Answers 0 for an ended view too; UiUtilsOperation reads the result word again afterwards and
    // turns that case into SLOT_ERR_UI_ENDED.
    if (word == UI_RESULT_DONE || word == UI_RESULT_ENDED) return 0;
    if (word == UI_RESULT_CANCELLED) {
      if (ctx->cancel != nullptr) ctx->cancel(ctx->slot, kCancelMs);
      return SLOT_ERR_CANCELLED;
    }
    if (ctx->poll != nullptr) {
      // Each round starts from the caller's value, because poll may overwrite status. The result
      // is written back only when the wait finishes without an error.
      u32 status = ctx->status != nullptr ? *ctx->status : 0, again = 0;
      if (u32 rc = ctx->poll(ctx->slot, ctx->request, ctx->context, &status, &again); rc != 0) return rc;
      if (again != 1) {
        if (ctx->status != nullptr) *ctx->status = status;
        return 0;
      }
    } else {
      // With no poll to watch the token, the device state is checked instead. One round takes at
      // most about 200 ms of view wait plus this 100 ms pause, besides the check itself.
      if (IsSlotValid(ctx->slot) == 0) return SLOT_ERR_CANCELLED;
      QeOsSleep(kDeviceCheckMs);
    }
  }
  // The view closed or its wait failed while a token operation may still be pending, so that
  // operation is cancelled before the error is returned.
  if (ctx->poll != nullptr && ctx->cancel != nullptr) ctx->cancel(ctx->slot, kCancelMs);
  return SLOT_ERR_UI;
}

QE_API u32 UiUtilsOperation(u32 slot, BlkUiRequestTag *request) {
  if (request == nullptr) return SLOT_ERR_INVALID_ARG;
  if (request->uiMode == 1) {
    if (!UiViewPrepare(request) || !UiViewShow(request)) return SLOT_ERR_UI;
    // No poll and no cancel function: the callback only watches the view and the device.
    BlkUiPollContextTag ctx{slot, nullptr, nullptr, request, nullptr, nullptr};
    // A back end that never runs the callback leaves no answer: that is a failed view, not a success.
    u32 answer = SLOT_ERR_UI;
    u32 rc = UiViewRunModal(request, GetUserOperationReal, &ctx, &answer);
    if (rc == 0) rc = answer;
    // End works on a copy, so whatever it writes cannot disturb the result word and output fields
    // read afterwards. It runs even after a failed modal call, and the copy is wiped because it
    // may hold PINs.
    BlkUiRequestTag copy;
    std::memcpy(&copy, request, sizeof copy);
    UiViewEnd(&copy);
    QeMemSafeClear(&copy, sizeof copy);
    if (rc != 0) return rc;
  } else if (!UiViewShow(request)) {
    return SLOT_ERR_UI;
  }
  // Outside mode 1 nothing waits after the show call, so the back end must have stored the result
  // by the time that call returns.
  return MapResult(ResultWord(request));
}

QE_API u32 UiUtilsGetKeyPressStatus(u32 slot, void *request, PFN_UiPoll poll, void *context, u32 *status) {
  if (poll == nullptr) return SLOT_ERR_INVALID_ARG;
  // No pause between rounds and no limit of its own: the poll paces itself with the token's wait command,
  // whose time-out ends the wait.
  // Every round starts from the caller's value (for the families, the room of the answer buffer).
  const u32 given = status != nullptr ? *status : 0;
  u32 value = given;
  for (;;) {
    u32 again = 0;
    value = given;
    // An error from poll leaves the caller's status unchanged; only an again value of exactly 1
    // starts another round.
    if (u32 rc = poll(slot, request, context, &value, &again); rc != 0) return rc;
    if (again != 1) break;
  }
  if (status != nullptr) *status = value;
  return 0;
}

QE_API u32 UiMidGetKeyPressStatus(u32 slot, void *request, PFN_UiPoll poll, void *context, u32 *status) {
  return UiUtilsGetKeyPressStatus(slot, request, poll, context, status);
}

QE_API u32 UiUtilsGetUserOperation(u32 slot, BlkUiRequestTag *request, PFN_UiPoll poll, PFN_UiCancel cancel,
                                   void *context, u32 *status) {
  // Lives on this stack frame, so the callback must not run after RunModal has returned. The
  // callback writes status through it.
  BlkUiPollContextTag ctx{slot, context, status, request, poll, cancel};
  u32 answer = SLOT_ERR_UI;
  const u32 rc = UiViewRunModal(request, GetUserOperationReal, &ctx, &answer);
  return rc != 0 ? rc : answer;
}

QE_API u32 UiMidGetUserOperation(u32 slot, void *request, PFN_UiPoll poll, PFN_UiCancel cancel, void *context,
                                 u32 *status) {
  // Without a view the token alone decides: poll gets a null request, and cancel is never called.
  if (NoUi()) return UiUtilsGetKeyPressStatus(slot, nullptr, poll, context, status);
  if (request == nullptr) return SLOT_ERR_INVALID_ARG;
  return UiUtilsGetUserOperation(slot, static_cast<BlkUiRequestTag *>(request), poll, cancel, context, status);
}

// Dialogs.

QE_API u32 UiMidGetPin(const BlkUiConfigTag *cfg, u32 pinType, u32 flag, BlkUiPinRecordTag *pin) {
  if (!NoUi() && pin == nullptr) return SLOT_ERR_INVALID_ARG;
  return RunDialog(
      UI_KIND_GET_PIN, cfg,
      [&](BlkUiRequestTag *r) {
        SetUiField(r, ui_offset::kLimits, TypeLimits(*cfg, pinType));
        SetUiField(r, ui_offset::kPinFlag, flag);
        SetUiField(r, ui_offset::kPinType, pinType);
      },
      [&](const BlkUiRequestTag *r) { return TakeRecord(r, ui_offset::kPin, pin); });
}

QE_API u32 UiMidGetPinConfirm(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin) {
  if (!NoUi() && pin == nullptr) return SLOT_ERR_INVALID_ARG;
  return RunDialog(
      UI_KIND_GET_PIN_CONFIRM, cfg,
      [&](BlkUiRequestTag *r) {
        SetUiField(r, ui_offset::kLimits, UserLimits(*cfg));
        SetUiField(r, ui_offset::kPinType, u32{1});
      },
      [&](const BlkUiRequestTag *r) { return TakeRecord(r, ui_offset::kPin, pin); });
}

QE_API u32 UiMidShowPromptMsg(const BlkUiConfigTag *cfg, const BlkUiPromptTag *prompt) {
  if (!NoUi() && prompt == nullptr) return SLOT_ERR_INVALID_ARG;
  u32 button = 0;
  // Copies only the part of the prompt block before its reserved field. The button is saved in a
  // local because RunDialog wipes the request before returning.
  const u32 rc = RunDialog(
      UI_KIND_SHOW_PROMPT, cfg, [&](BlkUiRequestTag *r) { std::memcpy(Bytes(r) + ui_offset::kPrompt, prompt, kPromptFields); },
      [&](const BlkUiRequestTag *r) {
        button = UiField<u32>(r, ui_offset::kPromptButton);
        return 0u;
      });
  // Cancelling the prompt counts as pressing the second button, so callers need no separate case
  // for it.
  if (rc == SLOT_ERR_CANCELLED) return UI_PROMPT_BUTTON2;
  if (rc != 0) return rc;
  switch (button) {
    case 1: return UI_PROMPT_BUTTON1;
    case 2: return UI_PROMPT_BUTTON2;
    case 3: return UI_PROMPT_BUTTON3;
    default: return UI_PROMPT_OTHER;
  }
}

QE_API u32 UiMidGetChangePin(const BlkUiConfigTag *cfg, u32 pinType, BlkUiPinRecordTag *oldPin,
                             BlkUiPinRecordTag *newPin) {
  return ChangePinDialog(UI_KIND_GET_CHANGE_PIN, cfg, pinType, oldPin, newPin);
}

QE_API u32 UiMidGetFirstChangePin(const BlkUiConfigTag *cfg, u32 pinType, BlkUiPinRecordTag *oldPin,
                                  BlkUiPinRecordTag *newPin) {
  return ChangePinDialog(UI_KIND_GET_FIRST_CHANGE_PIN, cfg, pinType, oldPin, newPin);
}

QE_API u32 UiMidGetUnblockPin(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *adminPin, BlkUiPinRecordTag *newPin) {
  if (!NoUi() && (adminPin == nullptr || newPin == nullptr)) return SLOT_ERR_INVALID_ARG;
  return RunDialog(
      UI_KIND_GET_UNBLOCK_PIN, cfg,
      [&](BlkUiRequestTag *r) {
        SetUiField(r, ui_offset::kLimits, UserLimits(*cfg));
        SetUiField(r, ui_offset::kUnblockAdminLimits, AdminLimits(*cfg));
      },
      [&](const BlkUiRequestTag *r) {
        u32 rc = TakeRecord(r, ui_offset::kUnblockAdmin, adminPin);
        if (rc == 0) rc = TakeRecord(r, ui_offset::kUnblockNew, newPin);
        return rc;
      });
}

QE_API u32 UiMidGetChangeLabel(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin, BlkUiLabelRecordTag *label) {
  // A null pin must be refused here, because LabelDialog would take it as a request for the
  // variant without a PIN.
  if (!NoUi() && pin == nullptr) return SLOT_ERR_INVALID_ARG;
  return LabelDialog(cfg, pin, label);
}

QE_API u32 UiMidGetChangeLabelWithoutPin(const BlkUiConfigTag *cfg, BlkUiLabelRecordTag *label) {
  return LabelDialog(cfg, nullptr, label);
}

QE_API u32 UiMidGetRemoteUnblockPin(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin, u8 *data, u32 *dataLen) {
  if (!NoUi() && (pin == nullptr || data == nullptr || dataLen == nullptr)) return SLOT_ERR_INVALID_ARG;
  return RunDialog(
      UI_KIND_GET_REMOTE_UNBLOCK_PIN, cfg, [&](BlkUiRequestTag *r) { SetUiField(r, ui_offset::kRemoteLimits, UserLimits(*cfg)); },
      [&](const BlkUiRequestTag *r) {
        const u32 len = UiField<u32>(r, ui_offset::kRemoteDataLen);
        // The length is the back end's, so it is held to the field's size before use. The casts
        // and the 0u give the lambda a single return type.
        if (len > kUiRemoteDataMax) return static_cast<u32>(QE_ERR_DATA_LENGTH);
        const u32 room = *dataLen;
        *dataLen = len;
        // The needed length is already written back. With 40 bytes ready and room for 32, *dataLen
        // becomes 40 and neither pin nor data is touched.
        if (len > room) return static_cast<u32>(QE_ERR_BUFFER_TOO_SMALL);
        if (u32 rc = TakeRecord(r, ui_offset::kRemotePin, pin); rc != 0) return rc;
        std::memcpy(data, Bytes(r) + ui_offset::kRemoteData, len);
        return 0u;
      });
}

QE_API u32 UiMidGetSelToken(u8 *block) {
  if (NoUi()) return UI_ERR_NO_UI;
  if (block == nullptr) return SLOT_ERR_INVALID_ARG;
  OwnedRequest owned;
  BlkUiRequestTag *r = owned.get();
  if (r == nullptr) return QE_ERR_NO_MEMORY;
  if (u32 rc = UiUtilsFillHeader(UI_KIND_GET_SEL_TOKEN, nullptr, Bytes(r) + offsetof(BlkUiRequestTag, kind)); rc != 0)
    return rc;
  std::memcpy(Bytes(r) + ui_offset::kTokenList, block, kUiTokenListSize);
  // Shown once with no modal wait, so the result must be stored when the call returns. Any word
  // other than done counts as cancelled and leaves the block unchanged.
  if (!UiViewShow(r)) return SLOT_ERR_UI;
  if (ResultWord(r) != UI_RESULT_DONE) return SLOT_ERR_CANCELLED;
  // The chosen text is the back end's: at most the 259 bytes that fit before the block's end, and a NUL.
  const char *chosen = reinterpret_cast<const char *>(Bytes(r) + ui_offset::kTokenChoice);
  const size_t len = strnlen(chosen, kChoiceMax);
  std::memcpy(block + kUiTokenListChoice, chosen, len);
  block[kUiTokenListChoice + len] = 0;
  return 0;
}

QE_API u32 UiMidSetLangId(u32 langId) {
  if (NoUi()) return 0;
  OwnedRequest owned;
  BlkUiRequestTag *r = owned.get();
  if (r == nullptr) return QE_ERR_NO_MEMORY;
  if (u32 rc = UiUtilsFillHeader(UI_KIND_SET_LANG, nullptr, Bytes(r) + offsetof(BlkUiRequestTag, kind)); rc != 0)
    return rc;
  SetUiField(r, ui_offset::kLangId, langId);
  if (!UiViewShow(r)) return SLOT_ERR_UI;
  // Only a cancel is reported; any other result word counts as success once the view was shown.
  return ResultWord(r) == UI_RESULT_CANCELLED ? SLOT_ERR_CANCELLED : 0;
}

// Tips.

QE_API u32 UiMidConfirmTipPre(const BlkUiConfigTag *cfg, const u8 *tip, void **request) {
  return TipPre(UI_KIND_CONFIRM_TIP, cfg, tip, kUiTipSize, request);
}

QE_API u32 UiMidWaitingTipPre(const BlkUiConfigTag *cfg, u32 value, void **request) {
  // Passing the address of the parameter is fine, as TipPre copies the value into the request
  // before it returns.
  return TipPre(UI_KIND_WAITING_TIP, cfg, &value, sizeof value, request);
}

QE_API u32 UiMidConfirmTipShow(void *request, const u8 *tip) { return TipShow(request, tip, kUiTipSize); }

QE_API u32 UiMidWaitingTipShow(void *request, u32 value) { return TipShow(request, &value, sizeof value); }

QE_API u32 UiMidConfirmTipUpdate(void *request) {
  if (NoUi()) return 0;
  if (request == nullptr) return SLOT_ERR_INVALID_INDEX;
  return UiViewUpdate(static_cast<BlkUiRequestTag *>(request)) ? 0 : SLOT_ERR_UI;
}

QE_API u32 UiMidConfirmTipEnd(void **request) { return TipEnd(request); }

QE_API u32 UiMidWaitingTipEnd(void **request) { return TipEnd(request); }

// Takes the request by value: it ends the view but neither frees the request nor clears the
// caller's pointer, which UiMidConfirmTipEnd does.
QE_API u32 UiMidConfirmTipEnd2(void *request) {
  if (NoUi()) return 0;
  if (!IsRequest(request)) return SLOT_ERR_INVALID_INDEX;
  return UiViewEnd(static_cast<BlkUiRequestTag *>(request)) ? 0 : SLOT_ERR_UI;
}

QE_API u32 UiMidConfirmTipWait(void *request, u32 ms) {
  if (NoUi()) return 0;
  if (request == nullptr) return SLOT_ERR_INVALID_INDEX;
  auto *r = static_cast<BlkUiRequestTag *>(request);
  // Saved and restored around the wait, so a back end that changes the kind word does not alter
  // the request for later calls.
  const u32 kind = r->kind;
  const bool open = UiViewWait(r, ms);
  r->kind = kind;
  // A closed view is an error even if the result word says cancelled; the word is consulted only
  // while the view is still open.
  if (!open) return SLOT_ERR_UI;
  return ResultWord(r) == UI_RESULT_CANCELLED ? SLOT_ERR_CANCELLED : 0;
}
