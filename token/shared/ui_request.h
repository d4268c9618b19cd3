// The UI request layer: whenever the library needs the user (a PIN, a confirmation on the token, a choice of
// token, a message) it fills a 4,096-byte request and hands it to the UI back end (token/shared/ui_backend.h).
// In no-UI mode (the product's setting, and the state before UiMidInit) dialogs answer 0xE0FFFFFF at once,
// tips succeed without showing anything and waits for the token's button poll the token alone.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

constexpr u32 kUiRequestSize = 4096;
constexpr u32 kUiTipSize = 3104;
constexpr u32 kUiPromptSize = 1040;
constexpr u32 kUiTokenListSize = 2308;
constexpr u32 kUiTokenListChoice = 2048;  // offset of the chosen text in the token list block
constexpr u32 kUiRemoteDataMax = 2048;
constexpr u32 kUiDeviceInfoMax = 512;

// Answer of every dialog in no-UI mode.
constexpr u32 UI_ERR_NO_UI = 0xE0FFFFFF;

// Request kinds (the request's kind word is 0x10000 + kind).
enum EnUiRequestKind : u32 {
  UI_KIND_GET_PIN = 1,
  UI_KIND_GET_PIN_CONFIRM = 2,
  UI_KIND_SHOW_PROMPT = 3,
  UI_KIND_CONFIRM_TIP = 4,
  UI_KIND_GET_CHANGE_PIN = 5,
  UI_KIND_GET_FIRST_CHANGE_PIN = 6,
  UI_KIND_GET_UNBLOCK_PIN = 7,
  UI_KIND_GET_CHANGE_LABEL = 8,
  UI_KIND_GET_SEL_TOKEN = 9,
  UI_KIND_SET_LANG = 10,
  UI_KIND_WAITING_TIP = 11,
  UI_KIND_GET_REMOTE_UNBLOCK_PIN = 12,
};

// Result words a back end writes at offset 0.
enum : u32 { UI_RESULT_DONE = 2, UI_RESULT_CANCELLED = 5, UI_RESULT_ENDED = 8 };

// Prompt answers (UiPromptResult): buttons 1, 2, 3 and any other.
enum : u32 {
  UI_PROMPT_OTHER = 0x60600001,
  UI_PROMPT_BUTTON1 = 0x60600002,
  UI_PROMPT_BUTTON2 = 0x60600003,
  UI_PROMPT_BUTTON3 = 0x60600004,
};

#pragma pack(push, 1)
// A PIN (at most 32 characters and a NUL) and its length.
struct BlkUiPinRecordTag {
  char text[33];
  u32 len;
};
// A label (at most 64 characters and a NUL) and its length.
struct BlkUiLabelRecordTag {
  char text[65];
  u32 len;
};
// The message of a prompt dialog.
struct BlkUiPromptTag {
  u32 code;
  u32 value;
  u8 text[1024];
  u32 textLen;
  u32 reserved;
};
#pragma pack(pop)
static_assert(sizeof(BlkUiPinRecordTag) == 37 && sizeof(BlkUiLabelRecordTag) == 69);
static_assert(sizeof(BlkUiPromptTag) == kUiPromptSize);

// The 4,096-byte message between the request builders and a view. Payload fields sit at fixed byte offsets,
// several of them unaligned: they are read and written with UiField/SetUiField, never through casts.
struct BlkUiRequestTag {
  u32 result;  // written by the view: 2 done, 5 cancelled, 8 ended
  u32 kind;    // 0x10000 + request kind
  u32 uiMode;  // 1 = modal
  u32 threadId[2];
  u32 confirmFlag;
  u8 zero[288];
  u8 payload[3270];
  u16 deviceInfoLength;
  char deviceInfo[512];
};
static_assert(sizeof(BlkUiRequestTag) == kUiRequestSize);
static_assert(offsetof(BlkUiRequestTag, kind) == 4 && offsetof(BlkUiRequestTag, uiMode) == 8);
static_assert(offsetof(BlkUiRequestTag, threadId) == 12 && offsetof(BlkUiRequestTag, confirmFlag) == 20);
static_assert(offsetof(BlkUiRequestTag, payload) == 312 && offsetof(BlkUiRequestTag, deviceInfoLength) == 3582);
static_assert(offsetof(BlkUiRequestTag, deviceInfo) == 3584);

// Byte offsets of the payload fields inside the request (the back end's interface).
namespace ui_offset {
constexpr u32 kLimits = 312;            // kinds 1, 2, 7 (user), 8 (user)
constexpr u32 kPin = 320;               // kinds 1, 2
constexpr u32 kPinFlag = 357;           // kind 1
constexpr u32 kPinType = 361;           // kinds 1, 2
constexpr u32 kPrompt = 312;            // kind 3
constexpr u32 kPromptButton = 1348;     // kind 3, out
constexpr u32 kTip = 312;               // kind 4
constexpr u32 kChangeType = 312;        // kinds 5, 6
constexpr u32 kChangeLimits = 316;
constexpr u32 kChangeOld = 324;
constexpr u32 kChangeNew = 361;
constexpr u32 kUnblockAdmin = 320;      // kind 7
constexpr u32 kUnblockNew = 357;
constexpr u32 kUnblockAdminLimits = 394;
constexpr u32 kLabelLimits = 320;       // kind 8
constexpr u32 kLabel = 328;
constexpr u32 kLabelPin = 397;
constexpr u32 kTokenList = 312;         // kind 9
constexpr u32 kTokenChoice = 2360;      // kind 9, out
constexpr u32 kLangId = 312;            // kind 10
constexpr u32 kWaitValue = 312;         // kind 11
constexpr u32 kRemoteLimits = 316;      // kind 12
constexpr u32 kRemoteData = 324;
constexpr u32 kRemoteDataLen = 2372;
constexpr u32 kRemotePin = 2376;
static_assert(kPin + sizeof(BlkUiPinRecordTag) == kPinFlag && kChangeOld + sizeof(BlkUiPinRecordTag) == kChangeNew);
static_assert(kUnblockNew + sizeof(BlkUiPinRecordTag) == kUnblockAdminLimits);
static_assert(kLabel + sizeof(BlkUiLabelRecordTag) == kLabelPin && kRemoteData + kUiRemoteDataMax == kRemoteDataLen);
static_assert(kTokenList + kUiTokenListChoice == kTokenChoice && kTokenList + kUiTokenListSize <= 3582);
static_assert(kTip + kUiTipSize <= 3582 && kRemotePin + sizeof(BlkUiPinRecordTag) <= 3582);
}  // namespace ui_offset

// Reads and writes a field of a request at a byte offset, whatever its alignment.
template <typename T>
T UiField(const BlkUiRequestTag *request, u32 offset) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const u8 *>(request) + offset, sizeof value);
  return value;
}
template <typename T>
void SetUiField(BlkUiRequestTag *request, u32 offset, const T &value) {
  __builtin_memcpy(reinterpret_cast<u8 *>(request) + offset, &value, sizeof value);
}

struct BlkUiConfigTag;

// poll(slot, request, context, status in/out, again out): the family's look at the token; it sets *again to
// 1 to be called once more. cancel(slot, milliseconds): tells the token that the user gave up.
typedef u32 (*PFN_UiPoll)(u32 slot, void *request, void *context, u32 *status, u32 *again);
typedef u32 (*PFN_UiCancel)(u32 slot, u32 ms);

// The polling context of a modal request, handed to GetUserOperationReal.
struct BlkUiPollContextTag {
  u32 slot;
  void *context;
  u32 *status;
  BlkUiRequestTag *request;
  PFN_UiPoll poll;
  PFN_UiCancel cancel;
};

QE_API u32 UiMidInit(u32 noUi, u32 productCode, const char *moduleText);
// 1 in no-UI mode: callers can skip building what only a view would show.
u32 UiMidIsNoUi();
QE_API u32 UiMidFinal();

// Dialogs: 0 when the user answered, 0xE0603007 cancelled, 0xE0603014 the view was ended, 0xE060300A the view
// failed or answered something unusable, 0xE0FFFFFF in no-UI mode.
QE_API u32 UiMidGetPin(const BlkUiConfigTag *cfg, u32 pinType, u32 flag, BlkUiPinRecordTag *pin);
QE_API u32 UiMidGetPinConfirm(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin);
// Answers a prompt result (UI_PROMPT_*) or a failure code.
QE_API u32 UiMidShowPromptMsg(const BlkUiConfigTag *cfg, const BlkUiPromptTag *prompt);
QE_API u32 UiMidGetChangePin(const BlkUiConfigTag *cfg, u32 pinType, BlkUiPinRecordTag *oldPin,
                             BlkUiPinRecordTag *newPin);
QE_API u32 UiMidGetFirstChangePin(const BlkUiConfigTag *cfg, u32 pinType, BlkUiPinRecordTag *oldPin,
                                  BlkUiPinRecordTag *newPin);
QE_API u32 UiMidGetUnblockPin(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *adminPin, BlkUiPinRecordTag *newPin);
QE_API u32 UiMidGetChangeLabel(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin, BlkUiLabelRecordTag *label);
QE_API u32 UiMidGetChangeLabelWithoutPin(const BlkUiConfigTag *cfg, BlkUiLabelRecordTag *label);
// data receives at most *dataLen bytes; *dataLen: room in, length out.
QE_API u32 UiMidGetRemoteUnblockPin(const BlkUiConfigTag *cfg, BlkUiPinRecordTag *pin, u8 *data, u32 *dataLen);
// block: the 2,308-byte token list; the chosen text comes back at offset 2048 (at most 259 bytes and a NUL).
QE_API u32 UiMidGetSelToken(u8 *block);
QE_API u32 UiMidSetLangId(u32 langId);

// Tips. A tip request belongs to the caller from its Pre to its End call.
QE_API u32 UiMidConfirmTipPre(const BlkUiConfigTag *cfg, const u8 *tip, void **request);
QE_API u32 UiMidConfirmTipShow(void *request, const u8 *tip);
QE_API u32 UiMidConfirmTipUpdate(void *request);
QE_API u32 UiMidConfirmTipEnd(void **request);
QE_API u32 UiMidConfirmTipEnd2(void *request);
QE_API u32 UiMidConfirmTipWait(void *request, u32 ms);
QE_API u32 UiMidWaitingTipPre(const BlkUiConfigTag *cfg, u32 value, void **request);
QE_API u32 UiMidWaitingTipShow(void *request, u32 value);
QE_API u32 UiMidWaitingTipEnd(void **request);

// Waiting for the user.
QE_API u32 UiMidGetUserOperation(u32 slot, void *request, PFN_UiPoll poll, PFN_UiCancel cancel, void *context,
                                 u32 *status);
QE_API u32 UiMidGetKeyPressStatus(u32 slot, void *request, PFN_UiPoll poll, void *context, u32 *status);

// Utilities.
QE_API u32 UiUtilsFillHeader(u32 kind, const BlkUiConfigTag *cfg, u8 *header);
QE_API u32 UiUtilsOperation(u32 slot, BlkUiRequestTag *request);
QE_API u32 UiUtilsGetUserOperation(u32 slot, BlkUiRequestTag *request, PFN_UiPoll poll, PFN_UiCancel cancel,
                                   void *context, u32 *status);
QE_API u32 UiUtilsGetKeyPressStatus(u32 slot, void *request, PFN_UiPoll poll, void *context, u32 *status);
QE_API u32 GetUserOperationReal(void *pollContext);
QE_API u32 IsSlotValid(u32 slot);
