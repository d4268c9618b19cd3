// The UI request layer as the card families use it: confirmation tips shown while the token waits for its
// button, and the waits themselves. This build has no views: in no-UI mode (the product's setting, and the
// state before UiMidInit) tips succeed without showing anything and waits poll the token alone; with UI
// mode switched on, anything that needs a view answers 0xE060300A.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

constexpr u32 kUiTipSize = 3104;

// The 4,096-byte message between the request builders and a view.
struct BlkUiRequestTag {
  u32 result;  // written by the view: 2 done, 5 cancelled, 8 ended
  u32 kind;    // 0x10000 + request kind
  u32 uiMode;
  u32 threadId[2];
  u32 confirmFlag;
  u8 zero[288];
  u8 payload[3270];
  u16 deviceInfoLength;
  char deviceInfo[512];
};
static_assert(sizeof(BlkUiRequestTag) == 4096);
static_assert(offsetof(BlkUiRequestTag, payload) == 312 && offsetof(BlkUiRequestTag, deviceInfoLength) == 3582);

struct BlkUiConfigTag;

// poll(slot, request, context, status in/out, again out): the family's look at the token; it sets *again to
// 1 to be called once more. cancel(slot, milliseconds): tells the token that the user gave up.
typedef u32 (*PFN_UiPoll)(u32 slot, void *request, void *context, u32 *status, u32 *again);
typedef u32 (*PFN_UiCancel)(u32 slot, u32 ms);

QE_API u32 UiMidInit(u32 noUi, u32 productCode, const char *moduleText);
QE_API u32 UiMidFinal();
QE_API u32 UiMidConfirmTipPre(const BlkUiConfigTag *cfg, const u8 *tip, void **request);
QE_API u32 UiMidConfirmTipShow(void *request, const u8 *tip);
QE_API u32 UiMidConfirmTipUpdate(void *request);
QE_API u32 UiMidConfirmTipEnd(void **request);
QE_API u32 UiMidConfirmTipEnd2(void *request);
QE_API u32 UiMidGetUserOperation(u32 slot, void *request, PFN_UiPoll poll, PFN_UiCancel cancel, void *context,
                                 u32 *status);
QE_API u32 UiMidGetKeyPressStatus(u32 slot, void *request, PFN_UiPoll poll, void *context, u32 *status);
