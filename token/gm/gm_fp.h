// Fingerprints of a GM token: registration, removal, enumeration and aliases of enrolled fingers, the
// verification that yields a PIN token, and the proof of that token to the card. Fingerprint types: 6 the
// user, 7 the administrator.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkFpEnumInfoTag;

// The poll of the finger dialog: one wait command; *again = 1 while the token still waits for the finger.
// answer receives at most *answerLen bytes of the token's answer.
QE_API u32 GMTokenUiGetFingerPressStatus(u32 slot, void *request, void *answer, u32 *answerLen, u32 *again);
// Cancels the finger wait on the token (80 57 05); "nothing to cancel" counts as done.
QE_API u32 GMTokenUiUserCancel(u32 slot, u32 unused);

QE_API u32 GMFpRegister(u32 slot, u32 app, u32 type, u8 index, u32 mode, const char *alias);
QE_API u32 GMFpUnregister(u32 slot, u32 app, u32 type, u8 index);
QE_API u32 GMFpEnum(u32 slot, u32 app, u32 type, u8 *out, u32 *count);
QE_API u32 GMFpGetAlias(u32 slot, u32 app, u32 type, u8 index, char *out, u32 *len);
QE_API u32 GMFpEnumAlias(u32 slot, u32 app, u32 type, BlkFpEnumInfoTag *out);
QE_API u32 GMFpVerify(u32 slot, u32 app, u32 type, u32 attempts, u8 *token, u32 *tokenLen);
QE_API u32 GMFpVerifyPINToken(u32 slot, u32 app, u32 type, const u8 *token, u32 len);
QE_API u32 GMFpSetAlias(u32 slot, u32 app, u32 type, u8 index, const char *alias);

namespace qe::gm {

// Shows nothing itself: polls the token through the UI layer's wait (request from UiMidConfirmTipPre, or
// null in no-UI mode) until the finger wait ends, at the latest after waitSeconds (a fallback when 0), when
// the wait is cancelled on the token and 0xE0603008 answered.
u32 WaitForFinger(u32 slot, void *request, u32 waitSeconds, u8 *answer, u32 *answerLen);

// The proof of a 24-byte PIN token: its first 8 bytes, then the first 16 of HMAC-SHA-256(token, challenge).
u32 PinTokenProof(const u8 token[24], const u8 challenge[16], u8 proof[24]);

}  // namespace qe::gm
