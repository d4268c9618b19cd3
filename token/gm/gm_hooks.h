// The GM family's customer hook table: the steps in which customers' editions differ, called through
// exported function pointers. Entries [8] and [12] are empty in this edition; every other caller answers
// 0xE0600003 for an empty entry.
#pragma once

#include "common/runtime/qe_types.h"

// Default-application parameters (zero-filled, then filled from the product configuration or entry [12]).
struct BlkGMDefaultAppParamTag {
  char appName[33];
  u8 userPin[64];
  u32 userPinLen;
  u32 userPinMin;
  u32 userPinMax;
  u32 userPinRetry;
  u8 adminPin[64];
  u32 adminPinLen;
  u32 adminPinMin;
  u32 adminPinMax;
  u32 adminPinRetry;
  u32 createFileRights;
};

// Token initialisation request: kind 3 carries the values below (a NULL value takes the default); any other
// kind takes every default.
struct BlkGMInitParamTag {
  const char *label;
  const char *appName;
  const u8 *adminPin;
  u32 adminPinLen;
  u32 adminPinRetry;
  const u8 *userPin;
  u32 userPinLen;
  u32 userPinRetry;
};
struct BlkGMInitRequestTag {
  u32 kind;
  BlkGMInitParamTag params;  // at byte 8
};

// The head of a fingerprint confirmation tip inside the UI request's payload.
struct BlkGMFpTipTag {
  u32 confirmKind;     // 15 registration, 16 verification
  u32 timeoutSeconds;
  u64 deadlineMs;      // milliseconds since 1970
  u32 status;          // the card's last progress status
};

typedef u32 (*PFN_GMSendApdu)(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
typedef u32 (*PFN_GMGetMediaId)(u32 slot, u8 *out, u32 *len);
typedef u32 (*PFN_GMGetRand)(u32 slot, u32 secure, u8 *out, u32 n);
typedef u32 (*PFN_GMPinConvert)(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
typedef u32 (*PFN_GMGenVerifyApdu)(u32 slot, u32 appIndex, u32 type, const u8 *pin, u32 len, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_GMGenChangeApdu)(u32 slot, u32 appIndex, u32 type, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                   u32 newLen, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_GMTokenInit)(u32 slot, const BlkGMInitRequestTag *request, u8 *scratch, u32 *scratchLen);
typedef u32 (*PFN_GMUiGetConfig)(u32 slot, u32 app, u32 kind, char *text, u32 *textLen);
typedef u32 (*PFN_GMExAppCreateParam)(u32 slot, const char *name, u32 *word1, u32 *word2);
typedef u32 (*PFN_GMConfirmUiParam)(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled);
typedef u32 (*PFN_GMUiResetPressState)(u32 slot, u32 status, void *request);
typedef u32 (*PFN_GMGetDefaultAppParam)(u32 slot, BlkGMDefaultAppParamTag *params);

struct BlkCustFunGMTokenTag {
  u64 size;                                   // 0x68
  PFN_GMSendApdu SendApdu;                    // [1]
  PFN_GMGetMediaId GetMediaId;                // [2]
  PFN_GMGetRand GetRand;                      // [3]
  PFN_GMPinConvert PinExtConvert;             // [4] PIN types 1 and 2
  PFN_GMGenVerifyApdu GenVerifyApdu;          // [5]
  PFN_GMGenChangeApdu GenChangeApdu;          // [6]
  PFN_GMTokenInit TokenInit;                  // [7]
  PFN_GMUiGetConfig UiGetConfig;              // [8]
  PFN_GMExAppCreateParam ExAppCreateParam;    // [9]
  PFN_GMConfirmUiParam ConfirmUiParam;        // [10]
  PFN_GMUiResetPressState UiResetPressState;  // [11]
  PFN_GMGetDefaultAppParam GetDefaultAppParam;  // [12]
};
static_assert(sizeof(void *) != 8 || sizeof(BlkCustFunGMTokenTag) == 0x68);

QE_API const BlkCustFunGMTokenTag gc_blkCustFunGMToken;  // a declaration: extern "C" without braces

// Installed entries.
QE_API u32 PlatformGMCosSendApduSmV3Sm2(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
QE_API u32 PlatformGMCosGetMediaId(u32 slot, u8 *out, u32 *len);
QE_API u32 PlatformGMCosGetRand(u32 slot, u32 secure, u8 *out, u32 n);
QE_API u32 PlatformGMPinExtConvertNone(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
QE_API u32 PlatformGMPinGenVerifyApduStd(u32 slot, u32 appIndex, u32 type, const u8 *pin, u32 len, u8 *apdu,
                                         u32 *apduLen);
QE_API u32 PlatformGMPinGenChangeApduStd(u32 slot, u32 appIndex, u32 type, const u8 *oldPin, u32 oldLen,
                                         const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformGMTokenInitStd(u32 slot, const BlkGMInitRequestTag *request, u8 *scratch, u32 *scratchLen);
QE_API u32 PlatformGMCustGetExAppCreateParamStd(u32 slot, const char *name, u32 *word1, u32 *word2);
QE_API u32 PlatformGMGetConfirmUiParamCfg(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled);
QE_API u32 PlatformGMCustUiResetPressState(u32 slot, u32 status, void *request);
QE_API u32 PlatformGMGetDefaultAppParam(u32 slot, BlkGMDefaultAppParamTag *params);

// Variants in no table of this edition.
QE_API u32 PlatformGMCosSendApduSmV3(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
QE_API u32 PlatformGMCosGetVersion(u32 slot, u16 *version);
QE_API u32 PlatformGMPinExtConvertSHA1(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
// The token label (size-query convention) and the PIN information of an application.
QE_API u32 PlatformGMGetTokenName(u32 slot, char *name, u32 *len);
QE_API u32 PlatformGMGetPinInfo(u32 slot, u32 app, u32 type, u32 *maximum, u32 *remaining, u32 *isDefault);
QE_API u32 PlatformGMTokenInitBlankDevice(u32 slot);
QE_API u32 PlatformGMCosGetMediaIdByExMediaId(u32 slot, u8 *out, u32 *len);

namespace qe::gm {

// The table the family calls: gc_blkCustFunGMToken, or the one a test installed (nullptr puts it back).
const BlkCustFunGMTokenTag &Hooks();
void SetHooksForTesting(const BlkCustFunGMTokenTag *table);

// The card's 16-bit id of an application index, from the family's application records of the slot (reopened
// on the card when another process left them invalid). A test may install a resolver of its own instead
// (nullptr puts the records back).
using AppIdResolver = u32 (*)(u32 slot, u32 appIndex, u16 *appId);
void SetAppIdResolver(AppIdResolver resolver);
u32 CardAppId(u32 slot, u32 appIndex, u16 *appId);

}  // namespace qe::gm
